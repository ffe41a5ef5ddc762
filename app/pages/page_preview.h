#pragma once

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_server.h"

namespace vireloft {

class CApplication;
class CHttpRequest;
class CPagePublisherModule;
class CPublishingEngine;
class CSendBuffer;

// Preview modes.
inline constexpr int kPreviewHtml = 0;
inline constexpr int kPreviewXml = 1;

// Renders a page preview on its own thread ("NewsPreview") from settings
// sent with a control request; the main loop sends the result as a deferred
// reply. The render works on a page of its own and copies the shared
// templates and stories under their locks; it writes no file.
class CPreviewTask : public CThreadedReply {
 public:
  explicit CPreviewTask(CPublishingEngine* engine);
  ~CPreviewTask() override;

  // Stores the three and starts the thread; false when it did not start.
  bool Start(CApplication* application, const char* settings, int mode);
  int Run() override;

  CApplication* application = nullptr;  // not owned
  CStrBuf settingsText;
  int mode = kPreviewHtml;

 private:
  CPublishingEngine* engine_;  // not owned
};

// "GetHTMLPagePreview": settings "[section]" and the "escapedata" parameter
// (or the body).
int StartHtmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply);
// "GetXMLPagePreview": settings "[section]", the query fields but the
// control protocol's own, then the body.
int StartXmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply);

}  // namespace vireloft
