#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CConfigFile;
class CLogTarget;
class CXmlDocument;
class CXmlNode;

// A reference resolved in a descriptor's index, with the properties every
// getter reads (each a pointer into the document, null when absent), kept
// for the document's life: the start reads the same few references for
// every numbered entry (thousands of feeds), and would walk the elements'
// attributes and children again each time.
struct ConfigReferenceFacts {
  const char* iniSection = nullptr;  // the section element's name
  CXmlNode* parameter = nullptr;
  CXmlNode* types = nullptr;
  const char* name = nullptr;
  bool numbered = false;
  bool subnumbered = false;
  const char* defaultText = nullptr;
  const char* type = nullptr;
};

// A setting's reference resolved in the descriptor: the INI section of its
// section element, the section's parameter element and the shared definition
// of the same uid in the types list. Whatever the section's parameter lacks
// is taken from the types entry. Made for one call and destroyed after it;
// the nodes belong to the descriptor.
class CConfigParameter {
 public:
  // A reference is "section:parameter" (split at the first ':'; a text
  // without one is both) or, with sectionUid, a parameter uid as a whole.
  CConfigParameter(CXmlNode* root, const char* reference, const char* sectionUid, int flag);
  CConfigParameter(const CConfigParameter&) = delete;
  CConfigParameter& operator=(const CConfigParameter&) = delete;
  virtual ~CConfigParameter();

  // An attribute of the parameter, else of its types entry; null when absent.
  const char* GetAttribute(const char* name) const;
  // The text of a child element of the parameter, else of the types entry.
  const char* GetValue(const char* child) const;
  // The attribute of such a child element.
  const char* GetChildAttribute(const char* child, const char* attribute) const;
  // The INI section: the section element's name, else "default".
  const char* IniSection() const { return iniSection ? iniSection->c_str() : "default"; }
  // The INI key for the numbers; empty when the parameter has no usable name.
  std::string FormatKey(int index, int subIndex) const;
  // The default text ("" without one) and the type ("" without one).
  const char* DefaultText() const;
  const char* Type() const;
  // The page, section and types nodes as XML between their markers.
  void Dump(CStrBuf& out) const;

  std::optional<std::string> iniSection;
  CXmlNode* pageNode = nullptr;       // used by the help generator only
  CXmlNode* parameterNode = nullptr;  // the section's parameter element
  CXmlNode* typesNode = nullptr;      // the types list's element of the same uid
  int flag = 0;

 private:
  // What the descriptor's index knows of this reference, while the fields
  // above are still those it resolved (the help generator sets a page);
  // else null, and the nodes are asked.
  const ConfigReferenceFacts* KnownFacts() const;
  // Whether the attribute (as GetAttribute finds it) is "true".
  bool AttributeIsTrue(const char* attribute) const;
  const ConfigReferenceFacts* known_ = nullptr;
};

// The section and parameter elements of a loaded descriptor by uid, so that
// a reference is resolved without walking the document: it answers the
// nodes the walk finds (the first of each uid in document order). The
// owner of the document keeps one while the document lives unchanged; while
// it exists, CConfigParameter uses it for references against its root.
// Built and dropped on the thread that owns the document; lookups may come
// from any thread.
class CConfigDescriptorIndex {
 public:
  explicit CConfigDescriptorIndex(CXmlNode* root);
  ~CConfigDescriptorIndex();
  CConfigDescriptorIndex(const CConfigDescriptorIndex&) = delete;
  CConfigDescriptorIndex& operator=(const CConfigDescriptorIndex&) = delete;

  CXmlNode* Root() const { return root_; }
  // The section element of the uid below "config", or null.
  CXmlNode* Section(std::string_view uid) const;
  // The parameter element of the uid below that section, or null.
  CXmlNode* Parameter(CXmlNode* section, std::string_view uid) const;
  // The parameter element of the uid below "types", or null.
  CXmlNode* TypesEntry(std::string_view uid) const;

  // The resolution of the section and parameter uids, made on the first
  // ask; never null. Any thread.
  const ConfigReferenceFacts* Resolve(std::string_view sectionUid, std::string_view parameterUid) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using NodesByUid = std::unordered_map<std::string, CXmlNode*, TextHash, std::equal_to<>>;
  struct SectionEntry {
    CXmlNode* node = nullptr;
    NodesByUid parameters;
  };
  // Every element named element below from (not from itself), first of each
  // uid in document order.
  static void IndexBelow(CXmlNode* from, const char* element, NodesByUid& into);

  CXmlNode* root_;
  mutable CMutex resolvedLock_;
  // By section uid, a NUL, and parameter uid; node-based, so entries stay put.
  mutable std::unordered_map<std::string, ConfigReferenceFacts, TextHash, std::equal_to<>> resolved_
      GUARDED_BY(resolvedLock_);
  std::unordered_map<std::string, SectionEntry, TextHash, std::equal_to<>> sections_;
  std::unordered_map<CXmlNode*, const SectionEntry*> sectionByNode_;
  NodesByUid types_;
};

// The log that hears about settings the getters cannot take as they stand:
// a password kept in plain text, a value that does not read as its type or
// lies outside what is allowed (named with the value used instead). Each
// warning is logged once per log. Not owned; null logs nothing.
void SetConfigWarningLog(CLogTarget* log);
CLogTarget* GetConfigWarningLog();
// Collects the configuration warnings raised on the calling thread while it
// lives, each line once, whether or not a log heard it before. Captures
// nest; an enclosing capture hears what an inner one hears.
class CConfigWarningCapture {
 public:
  CConfigWarningCapture();
  ~CConfigWarningCapture();
  CConfigWarningCapture(const CConfigWarningCapture&) = delete;
  CConfigWarningCapture& operator=(const CConfigWarningCapture&) = delete;

  void Add(const char* line);
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  CConfigWarningCapture* previous_;
  std::vector<std::string> lines_;
};

// Reads of settings the descriptor does not declare. A typed getter asked
// for a reference that no section's parameter element names (nor, for a
// section uid the descriptor lacks, its types list) can only answer its
// built-in fallback, whatever the file holds; one whose declared type its
// kind does not read (a password read as text, a number read from a text)
// reads the wrong thing. Every getter notes such a read here, once per
// reference and getter, as "reference (getter): what is wrong", so that a
// test can configure the whole service and demand none. Any thread.
std::vector<std::string> UndeclaredConfigReads();
void ClearUndeclaredConfigReads();
// The most reads kept; later ones are counted in the last line.
inline constexpr size_t kMaxUndeclaredConfigReads = 256;

// The whole-number range of a setting: its descriptor's <allowed min max>.
// False (low and high unchanged) when the reference is not declared or
// states no range.
bool GetConfigNumberRange(CXmlNode* root, const char* reference, int64_t& low, int64_t& high);

// Reads every key of the file through the getter of its descriptor type and
// names the keys no entry knows, so that each bad value and unknown key is
// warned about (and heard by a capture); the number of distinct warnings
// raised by this call.
int CheckConfigValues(CConfigFile& configuration, CXmlNode* root);

// Warns once about every key of the file that no descriptor entry names
// (for its section; the Default section may hold any name); the count.
int WarnUnknownConfigKeys(const CConfigFile& configuration, CXmlNode* root);
// The same, each key compared with every name in turn: the plain form of
// the names' hash look-up.
int WarnUnknownConfigKeysPlain(const CConfigFile& configuration, CXmlNode* root);

// Reads the descriptor (an encrypted file of cipher type 3) into the
// document, expanding its includes. 0 read; -2 a plain file or another type
// (refused); -3 missing, unreadable or not XML.
int LoadConfigDescriptor(const char* path, CXmlDocument& document);

// Points the cipher at the key folder the configuration names
// ("application:keyfolder", default data/keys).
void ConfigureCipherKeyFolder(CConfigFile* configuration, CXmlNode* descriptor);

// Descriptor lookups by reference.
const char* GetParameterChildText(CXmlNode* root, const char* reference, const char* child);
const char* GetParameterChildAttribute(CXmlNode* root, const char* reference, const char* child,
                                       const char* attribute);

}  // namespace vireloft
