#pragma once

#include <memory>

#include "app/pages/page.h"
#include "app/pages/page_base.h"
#include "shared/base/template/template.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CApplication;
class CConfigFile;
class CEmailStore;
class CFeedsModule;
class CFtpClientMultiplexer;
class CFtpJob;
class CXmlNode;

// Name of the page publisher's FTP pool.
inline constexpr char kFtpPoolName[] = "FTPClient";
// FTP connections before the configuration says otherwise.
inline constexpr int kDefaultFtpConnections = 4;

// Turns feeds into pages, one small step per main-loop turn: picks the next
// due page, offers it one taken feed per step, then publishes it (files,
// e-mail, FTP) and reports finished uploads. Holds the pages, the default
// XML templates, the FTP pool and the e-mail sender. Main-loop thread; a
// preview thread renders a page of its own through RenderPreview.
class CPublishingEngine : public CPageTemplates {
 public:
  explicit CPublishingEngine(CServiceComponent* module);
  ~CPublishingEngine() override;

  // One publish step: 1 when it worked on a page, 0 when none was due.
  virtual int Step();
  // Deletes every page, last first.
  virtual void Clear();
  // Whether at least one page index was configured.
  virtual bool Configure(CXmlNode* descriptor, CConfigFile* configuration);

  // A null name gives the product name; a null address keeps the address.
  void SetEmailSender(const char* senderName, const char* senderAddress);
  // Takes the job into the FTP pool's queue (nothing for null).
  void QueueFtpUpload(CFtpJob* job);
  void ReportFtpResults();
  // Renders a page configured (index 0) from settings over the feeds'
  // current stories, writing nothing; false when no page configures.
  // Runs on a preview thread.
  bool RenderPreview(CApplication* application, CConfigFile* settings, CStrBuf* htmlOut, CStrBuf* xmlOut);
  // Whether the settings configure an enabled page, as a preview reads them.
  bool PreviewPageConfigures(CApplication* application, CConfigFile* settings);

  CFtpClientMultiplexer* FtpPool() const { return ftpPool_.get(); }
  CLogFile* Log() const;

  // Fields in their documented order.
  CFeedsModule* feedsModule = nullptr;  // set by the application
  int pageIndex = 0;
  CTemplate defaultXmlTitle;
  CTemplate defaultXmlDescription;
  CTemplate defaultHostComment;
  CTemplate defaultXmlHeader;
  CTemplate defaultXmlStory;
  CTemplate defaultXmlFooter;
  int ftpPending = 0;
  CEmailStore* queueStore = nullptr;  // not owned
  CStrBuf senderAddress;
  CStrBuf senderName;
  CPage* currentPage = nullptr;
  CStrBuf hostName;  // the local computer name

 private:
  std::unique_ptr<CFtpClientMultiplexer> ftpPool_;
  // The feeds module's configuration count when the cursor was set.
  int feedGeneration_ = -1;
};

// The page publisher component ("Page Publisher", section "pages"): owns
// the publishing engine and answers "ClearPublisherCache",
// "GetHTMLPagePreview" and "GetXMLPagePreview". Main-loop thread.
class CPagePublisherModule : public CPublisherModule {
 public:
  CPagePublisherModule();
  ~CPagePublisherModule() override;

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  long MemoryUsage(CStrBuf& detail) override;

  CPublishingEngine* Engine() const { return static_cast<CPublishingEngine*>(engine.get()); }
};

}  // namespace vireloft
