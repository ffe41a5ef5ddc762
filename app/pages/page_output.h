#pragma once

#include <cstdint>
#include <memory>

#include "app/pages/page_base.h"
#include "app/pages/page_charset.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CConfigFile;
class CLogFile;
class CPage;
class CXmlNode;

// One output of a page: a rendering of its stories (header, each story,
// footer) made in UTF-8 and written in the charset its own text declares
// (its charset rule), and where it goes: its local file, its upload to the
// page's FTP server, and the page's mail when it is the output mailed. Each
// destination keeps its own delivery record, keyed by the destination. The
// page renders, writes, uploads and mails its outputs in the order they
// were added to it, and keeps here what the last publish gave each one (its
// digest, whether its file holds it). Owned by its page. BeginPublish
// checks the main loop's thread; the render members also run on a
// preview's thread for its own page, and RenderStory for other stories on
// a render's threads at once.
class CPageOutput {
 public:
  // label names it in the log ("HTML"); the upload copy of a file whose
  // name gives none is named after the page with copyExtension.
  CPageOutput(const char* label, PageTextKind charsetRule, const char* copyExtension)
      : label_(label), charsetRule_(charsetRule), copyExtension_(copyExtension) {}
  CPageOutput(const CPageOutput&) = delete;
  CPageOutput& operator=(const CPageOutput&) = delete;
  virtual ~CPageOutput() = default;

  const char* Label() const { return label_; }
  PageTextKind CharsetRule() const { return charsetRule_; }
  const char* CopyExtension() const { return copyExtension_; }

  // Reads its own settings of the page at index, after the page's own.
  virtual void Configure(CConfigFile* /*configuration*/, CXmlNode* /*descriptor*/, const char* /*section*/,
                         int /*index*/, CLogFile* /*log*/) {}
  // Rendered and delivered.
  virtual bool On() const = 0;
  // The local file it is written to; "" when none is set.
  virtual const char* File() const = 0;
  // The remote name of its upload; "" when it is not uploaded.
  virtual const char* UploadName() const = 0;
  // The page's mail is made of this output.
  virtual bool Mailed() const { return false; }
  // Logged (Error, Critical) when it is on without a file; one "%s", the
  // page's name.
  virtual const char* NoFileMessage() const = 0;

  // Its renderer. times as made for this output's text (its masks).
  virtual void RenderHeader(CStrBuf& out, const CPageBase::PageTimes& times) = 0;
  virtual void RenderStory(CStrBuf& out, CPageStory* story, int position, int total, CTimeMasks* masks) = 0;
  // The page's no-story message; false when this output shows none.
  virtual bool RenderNoStory(CStrBuf& /*out*/, const CPageBase::PageTimes& /*times*/) { return false; }
  virtual void RenderFooter(CStrBuf& out, const CPageBase::PageTimes& times) = 0;

  // The last publish: the digest of the text it was given as written, its
  // time values masked (of the empty text when it was not rendered), and
  // whether its file holds that text (written, or unchanged and there).
  uint64_t Digest() const { return digest_; }
  bool Written() const { return written_; }

 private:
  // Only the publish sets them.
  friend class CPage;
  void BeginPublish();

  const char* label_;
  PageTextKind charsetRule_;
  const char* copyExtension_;
  uint64_t digest_ = 0;
  bool written_ = false;
};

// The page's outputs every page has, in their order: the HTML page (the
// one mailed), then the XML page.
std::unique_ptr<CPageOutput> MakeHtmlOutput(CPage& page);
std::unique_ptr<CPageOutput> MakeXmlOutput(CPage& page);

}  // namespace vireloft
