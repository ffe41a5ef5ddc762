#include "app/pages/page_preview.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "app/feeds/feeds_module.h"
#include "app/pages/publishing_engine.h"
#include "shared/core/config/config_file.h"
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
    if (length == std::strlen(name) && strncasecmp(field, name, length) == 0) return true;
  }
  return false;
}

void StartPreview(CPagePublisherModule* module, const CStrBuf& settings, int mode, CSendBuffer* reply) {
  if (reply == nullptr) return;
  auto task = std::make_unique<CPreviewTask>(module->Engine());
  if (!task->Start(module->owner, settings.c_str(), mode)) return;
  reply->SetDeferred(std::move(task));
}

void SectionLine(CHttpRequest* request, CStrBuf& settings) {
  const char* section = request != nullptr ? request->GetQueryParam(7, "section", true) : nullptr;
  settings.Format("[%s]\r\n", section != nullptr ? section : "");
}

}  // namespace

CPreviewTask::CPreviewTask(CPublishingEngine* engine) : CThreadedReply("NewsPreview"), engine_(engine) {}

CPreviewTask::~CPreviewTask() { StopAndWait(); }

bool CPreviewTask::Start(CApplication* app, const char* settings, int previewMode) {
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
  const CStrBuf& result = mode == kPreviewXml ? xml : html;
  if (rendered) {
    SetResult(result.data, result.length);
  } else {
    SetResult(nullptr, 0);
  }
  return 0;
}

void StartHtmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply) {
  CStrBuf settings;
  SectionLine(request, settings);
  const char* data = request != nullptr ? request->GetQueryParam(10, "escapedata", true) : nullptr;
  if (data != nullptr) {
    settings.Append(data);
  } else if (request != nullptr && request->GetBody() != nullptr) {
    settings.AppendBytes(request->GetBodyLength(), request->GetBody());
  }
  StartPreview(module, settings, kPreviewHtml, reply);
}

void StartXmlPreview(CPagePublisherModule* module, CHttpRequest* request, CSendBuffer* reply) {
  CStrBuf settings;
  SectionLine(request, settings);
  if (request != nullptr) {
    for (int i = 0; i < request->QueryParamCount(); ++i) {
      const char* field = request->GetQueryParamAt(i);
      if (field == nullptr || IsProtocolField(field)) continue;
      settings.Append(field);
      settings.Append("\r\n");
    }
    if (request->GetBodyLength() > 0 && request->GetBody() != nullptr) {
      settings.AppendBytes(request->GetBodyLength(), request->GetBody());
      settings.Append("\r\n");
    }
  }
  StartPreview(module, settings, kPreviewXml, reply);
}

bool CPublishingEngine::RenderPreview(CApplication* application, CConfigFile* settings, CStrBuf* htmlOut,
                                      CStrBuf* xmlOut) {
  CXmlNode* descriptor = application != nullptr ? application->descriptor.root.get() : nullptr;
  if (descriptor == nullptr || settings == nullptr) return false;
  auto page = std::make_unique<CPage>(*this);
  page->preview = true;
  {
    // The defaults are copied while no configuration rebuilds them.
    CSingleLock guard(&previewLock);
    guard.Lock();
    if (page->Configure(0, settings, descriptor, "pages", Log()) == 0 || page->enabled == 0) return false;
    page->generatingHost.Set(hostName.c_str());
  }
  if (feedsModule != nullptr) {
    CSingleLock table(&feedsModule->feedTableLock);
    table.Lock();
    for (CFeed* feed = feedsModule->FirstFeed(); feed != nullptr; feed = CFeedsModule::NextFeed(feed)) {
      if (feed->enabled) page->AddFeedStories(feed, nullptr);
    }
  }
  return page->PublishIfStories(page->html != 0, page->xml != 0, htmlOut, xmlOut, false, nullptr) != 0;
}

}  // namespace vireloft
