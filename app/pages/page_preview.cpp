/*
 * Answers control requests for a page preview by turning the request into configuration text,
 * checking it, and rendering it on a thread. The two entry points differ only in how they gather
 * the text; both then go through StartPreview, which refuses bad settings at once and otherwise
 * leaves a running CPreviewTask with the reply. The task parses the text again and calls
 * RenderPreview, which builds a page of its own from the settings and the enabled feeds.
 * Configuring that page is done under previewLock, in the check as in the render.
 */
#include "app/pages/page_preview.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "app/feeds/feeds_module.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/log/log_codes.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/service/app/application.h"

namespace vireloft {
namespace {

// Query fields that belong to the control protocol, not to the settings.
bool IsProtocolField(const char* field) {
  static constexpr const char* kNames[] = {"action", "password", "compress", "section", "escapedata"};
  const char* equals = std::strchr(field, '=');
  const size_t length = equals != nullptr ? size_t(equals - field) : std::strlen(field);
  for (const char* name : kNames) {
    // The lengths must agree too, or a field that is only the start of a name would match:
    // "pass=1" has length 4 and equals the first 4 letters of "password".
    if (length == std::strlen(name) && strncasecmp(field, name, length) == 0) return true;
  }
  return false;
}

// A request that cannot give a preview is answered 400 with the reason,
// which also goes to the module's log.
int RefusePreview(CPagePublisherModule* module, CSendBuffer* reply, const char* reason) {
  if (reply != nullptr) {
    reply->Set(reason);
    reply->textIsRefusalReason = 1;
  }
  CLogFile* log = module->Engine()->Log();
  if (log != nullptr) log->LogF(kLogWarning, kLogGeneral, "Page preview refused: %s", reason);
  return kServiceBadParameter;
}

int StartPreview(CPagePublisherModule* module, CHttpRequest* request, const CStrBuf& settings,
                 bool anySetting, int mode, CSendBuffer* reply) {
  const char* section = request != nullptr ? request->GetQueryParam(7, "section", true) : nullptr;
  if (section == nullptr || *section == '\0') {
    return RefusePreview(module, reply,
                         "Missing parameter 'section': the section of the page settings (Pages)");
  }
  // The text itself can't show this, since it holds at least the section line; the callers
  // therefore track whether any setting followed.
  if (!anySetting) {
    return RefusePreview(
        module, reply,
        mode == kPreviewXml
            ? "Missing page settings: give them as query fields (Page0Name=...) or as the "
              "request body"
            : "Missing page settings: give them URL-encoded in 'escapedata' or as the request "
              "body");
  }
  // This parse serves only the check, so that bad settings are refused in the direct answer; the
  // task parses the text for itself.
  CConfigFile parsed;
  if (parsed.Parse(settings.c_str()) != 0 ||
      !module->Engine()->PreviewPageConfigures(module->owner, &parsed)) {
    return RefusePreview(module, reply,
                         "No page in these settings: section [Pages] needs Page0Name, and the page must be "
                         "enabled");
  }
  // With no reply there is nowhere to send a rendering, so a call without one only checks the
  // settings.
  if (reply == nullptr) return kServiceSuccess;
  auto task = std::make_unique<CPreviewTask>(module->Engine());
  // The reply takes the task only once its thread runs; on failure the task is destroyed here.
  if (!task->Start(module->owner, settings.c_str(), mode)) return kServiceThreadError;
  reply->SetDeferred(std::move(task));
  return kServiceSuccess;
}

void SectionLine(CHttpRequest* request, CStrBuf& settings) {
  const char* section = request != nullptr ? request->GetQueryParam(7, "section", true) : nullptr;
  // For section "Pages" this gives "[Pages]" and a line end. A missing section gives "[]", which
  // StartPreview refuses before parsing.
  settings.Format("[%s]\r\n", section != nullptr ? section : "");
}

}  // namespace

CPreviewTask::CPreviewTask(CPublishingEngine* engine) : CThreadedReply("NewsPreview"), engine_(engine) {}

// The thread must end before the members go, as Run reads settingsText and mode.
CPreviewTask::~CPreviewTask() { StopAndWait(); }

bool CPreviewTask::Start(CApplication* app, const char* settings, int previewMode) {
  // All three fields are set before the thread starts, because Run reads them without a lock.
  application = app;
  settingsText.Set(settings != nullptr ? settings : "");
  mode = previewMode;
  return CThreadBase::Start(0, 0);
}

int CPreviewTask::Run() {
  CConfigFile settings;
  CStrBuf html, xml;
  bool rendered = false;
  if (settings.Parse(settingsText.c_str()) == 0 && engine_ != nullptr)
    rendered = engine_->RenderPreview(application, &settings, &html, &xml);
  // The render is not told the mode; it gets both buffers, and the mode only picks the one to
  // send.
  const CStrBuf& result = mode == kPreviewXml ? xml : html;
  if (rendered) {
    SetResult(result.data, result.length);
  } else {
    // Settings that don't parse, a missing engine and a failed render all end in this empty
    // result.
    SetResult(nullptr, 0);
  }
  return 0;
}

int StartHtmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply) {
  CStrBuf settings;
  SectionLine(request, settings);
  bool anySetting = false;
  const char* data = request != nullptr ? request->GetQueryParam(10, "escapedata", true) : nullptr;
  // A present "escapedata" wins even when empty: the body is then not looked at and the request is
  // refused for missing settings.
  if (data != nullptr) {
    settings.Append(data);
    anySetting = *data != '\0';
  } else if (request != nullptr && request->GetBody() != nullptr) {
    settings.AppendBytes(request->GetBodyLength(), request->GetBody());
    anySetting = request->GetBodyLength() > 0;
  }
  return StartPreview(module, request, settings, anySetting, kPreviewHtml, reply);
}

int StartXmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply) {
  CStrBuf settings;
  SectionLine(request, settings);
  bool anySetting = false;
  if (request != nullptr) {
    for (int i = 0; i < request->QueryParamCount(); ++i) {
      const char* field = request->GetQueryParamAt(i);
      // Skipped fields don't count as settings: "section=Pages" and "Page0Name=News" give the
      // section line and one setting line, while "section=Pages" alone is refused.
      if (field == nullptr || IsProtocolField(field)) continue;
      settings.Append(field);
      settings.Append("\r\n");
      anySetting = true;
    }
    if (request->GetBodyLength() > 0 && request->GetBody() != nullptr) {
      settings.AppendBytes(request->GetBodyLength(), request->GetBody());
      settings.Append("\r\n");
      anySetting = true;
    }
  }
  return StartPreview(module, request, settings, anySetting, kPreviewXml, reply);
}

bool CPublishingEngine::PreviewPageConfigures(CApplication* application, CConfigFile* settings) {
  CXmlNode* descriptor = application != nullptr ? application->descriptor.root.get() : nullptr;
  if (descriptor == nullptr || settings == nullptr) return false;
  // A trial page, dropped on return. It gets no log, so messages from configuring come only from
  // the render's own pass.
  auto page = std::make_unique<CPage>(*this);
  page->MarkPreview();
  CSingleLock guard(&previewLock);
  guard.Lock();
  return page->Configure(0, settings, descriptor, "pages", nullptr) && page->IsEnabled();
}

bool CPublishingEngine::RenderPreview(CApplication* application, CConfigFile* settings, CStrBuf* htmlOut,
                                      CStrBuf* xmlOut) {
  CXmlNode* descriptor = application != nullptr ? application->descriptor.root.get() : nullptr;
  if (descriptor == nullptr || settings == nullptr) return false;
  auto page = std::make_unique<CPage>(*this);
  page->MarkPreview();
  {
    // The defaults are copied while no configuration rebuilds them.
    CSingleLock guard(&previewLock);
    guard.Lock();
    // The page of the earlier check is gone, so this one is configured anew and may still fail;
    // the guard then unlocks on return.
    if (!page->Configure(0, settings, descriptor, "pages", Log()) || !page->IsEnabled()) return false;
    page->SetGeneratingHost(hostName.c_str());
  }
  if (feedsModule != nullptr) {
    // Taken after previewLock is released, so this function never holds both. It is held for the
    // whole walk, since the feeds are linked to each other, and let go before the render.
    CMutexLock table(feedsModule->feedTableLock);
    for (CFeed* feed = feedsModule->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
      if (feed->enabled) page->AddFeedStories(feed, nullptr);
    }
  }
  // Which outputs are rendered depends on the page's own switches, not on the kind of preview
  // asked for.
  return page->PublishIfStories(page->HtmlOutput().On(), page->XmlOutput().On(), htmlOut, xmlOut, false,
                                nullptr);
}

}  // namespace vireloft
