#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CRandomText;
class CTemplate;

// XML built directly into a string with small append helpers: control
// replies, listings, status reports. Text and attribute values are taken as
// UTF-8 and escaped so that the result is well formed. Lengths are byte
// counts. Not thread-safe.
class CXmlString : public CStrBuf {
 public:
  CXmlString() = default;
  ~CXmlString() override;

  // <?xml version="1.0" encoding="..." ?> and CR LF.
  void AppendHeader(int encodingLength, const char* encoding);
  // xmlns:prefix="uri", preceded by a blank.
  void AppendNamespace(const char* prefix, const char* uri);
  void AppendNamespace(int prefixLength, const char* prefix, int uriLength, const char* uri);
  // <name>text</name> and CR LF; <name/> without a line break for an empty
  // text; nothing for an empty name.
  void AppendElement(int nameLength, const char* name, int textLength, const char* text);
  // The text escaped for element content; UTF-8 sequences become references.
  void AppendText(int count, const char* text);
  // A blank, name="value".
  void AppendAttribute(int nameLength, const char* name, int valueLength, const char* value);
  // The value with every '"' turned into an apostrophe, the rest escaped.
  void AppendAttributeValue(int count, const char* value);
  // Renders the template at templatePath (loaded once per path) with random
  // data from generator for its QVT_XML_TEST_* tokens (template/xml_test_data.cpp).
  void AppendTestData(const char* templatePath, CRandomText& generator);

 private:
  struct TemplateDeleter {
    void operator()(CTemplate* test) const;
  };
  std::unique_ptr<CTemplate, TemplateDeleter> testTemplate_;
};

}  // namespace vireloft
