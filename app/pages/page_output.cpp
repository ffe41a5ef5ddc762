/*
 * Gives a page its HTML and XML outputs as thin adapters: each answers questions about its switch,
 * file and upload name from the page's settings, and hands the rendering to the page's own
 * methods. No setting is copied, so an answer follows the page's configuration at the time of the
 * call. The result of the last publish lives in the shared base class, where BeginPublish resets
 * it.
 */
#include "app/pages/page_output.h"

#include <memory>

#include "app/pages/page.h"
#include "app/pages/page_delivery.h"
#include "shared/platform/threads/thread_checker.h"

namespace vireloft {

// Without this reset, an output that is switched off or fails to render would still show the
// digest and file state of the publish before. The digest restarts from that of zero bytes, not
// from 0.
void CPageOutput::BeginPublish() {
  DCHECK_ON_MAIN_LOOP_THREAD();
  digest_ = DeliveryDigest(nullptr, 0);
  written_ = false;
}

// The HTML page: "page:page" (the output path), uploaded as
// "page:ftpfilename" while "page:ftp" is on; its no-story message is the
// page's. The page's mail is made of it.
class CHtmlPageOutput : public CPageOutput {
 public:
  explicit CHtmlPageOutput(CPage& page) : CPageOutput("HTML", PageTextKind::kHtml, ".html"), page_(page) {}

  bool On() const override { return page_.html != 0; }
  const char* File() const override { return page_.GetOutputPath(); }
  // With ftp on but ftpFileName empty this still gives "", which means no upload, so both settings
  // are needed.
  const char* UploadName() const override { return page_.ftp != 0 ? page_.ftpFileName.c_str() : ""; }
  bool Mailed() const override { return true; }
  const char* NoFileMessage() const override {
    return "Page '%s': HTML publication enabled, but no output location set. Page cannot be written.";
  }

  void RenderHeader(CStrBuf& out, const CPageBase::PageTimes& times) override {
    page_.RenderHtmlHeader(out, times);
  }
  void RenderStory(CStrBuf& out, CPageStory* story, int position, int total, CTimeMasks* masks) override {
    page_.RenderHtmlStory(out, story, position, total, masks);
  }
  bool RenderNoStory(CStrBuf& out, const CPageBase::PageTimes& times) override {
    page_.RenderHtmlNoStory(out, times);
    // True says that a message was rendered; the XML output keeps the base's false.
    return true;
  }
  void RenderFooter(CStrBuf& out, const CPageBase::PageTimes& times) override {
    page_.RenderHtmlFooter(out, times);
  }

 private:
  // A plain reference is enough because the page owns this output and so outlives it.
  CPage& page_;
};

// The XML page: "page:xmlfilename", uploaded as "page:xmlftpxmlfilename"
// while "page:xmlpublishtoftp" is on.
class CXmlPageOutput : public CPageOutput {
 public:
  explicit CXmlPageOutput(CPage& page) : CPageOutput("XML", PageTextKind::kXml, ".xml"), page_(page) {}

  bool On() const override { return page_.xml != 0; }
  const char* File() const override { return page_.xmlFile.c_str(); }
  const char* UploadName() const override { return page_.xmlToFtp != 0 ? page_.xmlFtpFileName.c_str() : ""; }
  // The system's own text, as it has always read.
  const char* NoFileMessage() const override {
    return "Page '%s': XML publication enabled, but no output location set. Page cannnot be written.";
  }

  void RenderHeader(CStrBuf& out, const CPageBase::PageTimes& times) override {
    page_.RenderXmlChannelTags(out, times);
  }
  void RenderStory(CStrBuf& out, CPageStory* story, int position, int total, CTimeMasks* masks) override {
    page_.RenderXmlStory(out, story, position, total, masks);
  }
  void RenderFooter(CStrBuf& out, const CPageBase::PageTimes& times) override {
    page_.RenderXmlFooter(out, times);
  }

 private:
  CPage& page_;
};

std::unique_ptr<CPageOutput> MakeHtmlOutput(CPage& page) { return std::make_unique<CHtmlPageOutput>(page); }

std::unique_ptr<CPageOutput> MakeXmlOutput(CPage& page) { return std::make_unique<CXmlPageOutput>(page); }

}  // namespace vireloft
