#pragma once

#include <memory>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/webui/ui/http_interface.h"

namespace vireloft {

class CHostResolver;
class CLogFile;
class CStatisticBase;
class CStatistics;
class CWebUiHelpPage;
class CWebUiPage;
class CWebUiSettingsPage;

// Integration modes of the interface.
inline constexpr int kIntegrateNone = 0;
inline constexpr int kIntegrateIis = 1;
inline constexpr int kIntegrateApache = 2;

// The HTTP server of the web interface: builds the page tree from the areas
// an embedding service registers and the two built-in pages, resolves the
// interface URL and counts requests and log-ins. Owns the areas and the
// built-in pages for its whole life; the tree only links them, so
// rebuilding it never deletes a page. Main-loop thread only.
class CWebUiServer : public CHttpInterface {
 public:
  CWebUiServer();
  ~CWebUiServer() override;
  CWebUiServer(const CWebUiServer&) = delete;
  CWebUiServer& operator=(const CWebUiServer&) = delete;

  // Counts into "WebuiLogin", then the pages are told.
  void OnSessionUsed(CWebSession* session) override;
  // A failed log-in: counts into "WebuiLogin".
  void SessionHook(CWebSession* session) override;
  int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply, int* needsAuth) override;

  void RegisterStatistics(CStatistics* manager);
  // Makes the settings and help pages; later calls do nothing.
  void CreateBuiltInPages();
  // Takes an area of the embedding service; before Start only.
  void AddArea(std::unique_ptr<CWebUiPage> area);
  // The first area of that name (any case), else null.
  CWebUiPage* FindArea(const char* areaName) const;
  // Sets the interface URL from the configured one (see ResolveWebUiUrl).
  void ResolveUrl(int mode, const char* virtualDirectory, CLogFile* target);
  // Builds the page tree: the home area (or the settings page) at the root,
  // the built-in pages and the child areas under it, the rest detached.
  void SetUpAreas(int mode, const char* virtualDirectory, const char* encoding, CLogFile* target);

  int AreaCount() const { return int(areas_.size()); }
  CWebUiPage* GetArea(int index) const { return areas_[size_t(index)].get(); }
  const std::vector<CWebUiPage*>& DetachedAreas() const { return detachedAreas_; }
  CWebUiHelpPage* GetHelpPage() const { return helpPage_.get(); }
  CWebUiSettingsPage* GetSettingsPage() const { return settingsPage_.get(); }

  // Fields in their documented order. The two log-in counters are one.
  int builtInPagesMade = 0;
  int quiet = 0;
  int homeIndex = 0;
  CStatisticBase* loginCounter = nullptr;
  CStatisticBase* requestCounter = nullptr;
  CStatistics* statisticsManager = nullptr;
  CStrBuf configuredUrl;
  CStrBuf charset{"ISO-8859-1"};
  CLogFile* moduleLog = nullptr;
  // The resolver of the machine's names; null: the process's.
  CHostResolver* hostResolver = nullptr;

 private:
  // Takes every page off the tree (none is deleted).
  void UnlinkTree();

  std::vector<std::unique_ptr<CWebUiPage>> areas_;  // sorted by order at set-up
  std::vector<CWebUiPage*> detachedAreas_;          // links into areas_
  std::unique_ptr<CWebUiHelpPage> helpPage_;
  std::unique_ptr<CWebUiSettingsPage> settingsPage_;
};

}  // namespace vireloft
