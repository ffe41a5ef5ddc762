/*
 * Gives a web interface page its access counter, static folders, settings templates and rendering.
 * Registering statistics supplies the counter that HandleRequest then raises. The static folders
 * are nodes in the same child table as other pages. Templates are fetched through the server, kept
 * here as plain pointers and addressed by index.
 */
#include "shared/webui/ui/web_ui_page.h"

#include <cstring>

#include "shared/base/mime/mime_types.h"
#include "shared/core/stats/statistics.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

CWebUiPage::CWebUiPage(CHttpInterface* owner, const char* pageName) : CWebUiNode(owner, pageName) {}

// The child table holds raw pointers, so each area is unlinked while it still exists: the members
// are destroyed right after this body, and the base class after them.
CWebUiPage::~CWebUiPage() {
  for (std::unique_ptr<CWebUiNode>* area : {&imageArea, &scriptArea, &styleArea})
    if (*area != nullptr) RemoveChild(area->get());
}

int CWebUiPage::HandleRequest(CWebSession*, CStringList*, const char*, CHttpRequest*, CStrBuf*, CStrBuf*) {
  if (accessCounter != nullptr) accessCounter->Add(1);
  return 200;
}

void CWebUiPage::RegisterStatistics(CStatistics* statistics) {
  if (statistics == nullptr) return;
  CStrBuf statName;
  statName.Format("WebuiAccess%s", Name());
  CStatisticBase* found = nullptr;
  if (statistics->FindOrCreate(kStatWithHistory, statName.c_str(), &found) == 0) accessCounter = found;
}

long CWebUiPage::MemoryUsage() const {
  // An estimate built from fixed sizes: a static area with 3 cached files of 1000 bytes in total
  // adds 3 * 60 + 1000 = 1180.
  long total = 284 + long(folder.capacity) + long(charsetName.capacity);
  total += long(FileCacheCount()) * (32 + 28);
  // The page's own static areas keep the files they served.
  for (const CWebUiNode* area : {imageArea.get(), scriptArea.get(), styleArea.get()})
    if (area != nullptr) total += long(area->FileCacheCount()) * (32 + 28) + long(area->FileCacheBytes());
  for (const CWebUiTemplate* tmpl : settingsTemplates_)
    if (tmpl != nullptr) total += long(tmpl->MemoryUsage());
  return total;
}

void CWebUiPage::AddStaticAreas() {
  // The image area stands for all three, so a second call cannot replace areas that are already
  // linked.
  if (imageArea != nullptr) return;
  struct Area {
    std::unique_ptr<CWebUiNode>* slot;
    const char* name;
    const char* folderPath;
  };
  const Area areas[] = {{&imageArea, "img", "webui/wwwroot/img"},
                        {&scriptArea, "scr", "webui/wwwroot/scr"},
                        {&styleArea, "css", "webui/wwwroot/css"}};
  for (const Area& area : areas) {
    *area.slot = std::make_unique<CWebUiNode>(server, area.name);
    (*area.slot)->SetFolder(area.folderPath);
    if ((*area.slot)->contentTypes == nullptr) (*area.slot)->contentTypes = &MimeTypeMap();
    AddChild(area.slot->get());
  }
}

// The returned index is a position in the list, or -1 on failure. Removing an earlier template
// moves the later ones down, so index 2 becomes 1.
int CWebUiPage::AddTemplate(const char* path) {
  if (path == nullptr || server == nullptr) return -1;
  CWebUiTemplate* tmpl = server->GetTemplate(path, nullptr);
  if (tmpl == nullptr) return -1;
  settingsTemplates_.push_back(tmpl);
  return int(settingsTemplates_.size()) - 1;
}

void CWebUiPage::RemoveTemplate(const char* path) {
  if (path == nullptr) return;
  for (auto it = settingsTemplates_.begin(); it != settingsTemplates_.end(); ++it) {
    if ((*it)->GetPath() == path) {
      CWebUiTemplate* tmpl = *it;
      // The entry goes first, as the template may no longer exist once the server has dropped it.
      settingsTemplates_.erase(it);
      if (server != nullptr) server->DropTemplate(tmpl);
      return;
    }
  }
}

CWebUiTemplate* CWebUiPage::GetSettingsTemplate(int index) const {
  return index >= 0 && index < int(settingsTemplates_.size()) ? settingsTemplates_[size_t(index)] : nullptr;
}

void CWebUiPage::RenderTemplate(CWebSession* session, CHttpRequest* request, CTemplate* tmpl,
                                CUserRecord* user, CStrBuf* out) {
  if (tmpl == nullptr || out == nullptr) return;
  // Reloading comes before the loop because a changed file can alter the number of literals and
  // tokens.
  tmpl->ReloadIfChanged();
  const char* requestPath = nullptr;
  if (request != nullptr) {
    request->ParsePath();
    requestPath = request->GetPath();
  }
  // Literal i is written before token i; where the token is null, the literal stands alone.
  for (int i = 0; i < tmpl->GetLiteralCount(); ++i) {
    tmpl->WriteLiteral(i, out);
    const char* token = tmpl->GetTokenText(i);
    if (token != nullptr) FillWebUiTag(this, session, user, requestPath, token, tmpl, i, request, out);
  }
}

}  // namespace vireloft
