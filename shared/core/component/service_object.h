#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/core/model/configurable.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

class CApplication;
class CEmailStore;
class CHTTPFileCacheUpdater;
class CHttpRequest;
class CLogFile;
class CSendBuffer;
class CStatistics;
class CStrBuf;
class CStrList;

// A named, configured and logged object with an active flag: the root of the
// components and of the application. Runs on the service body's thread.
class CServiceObject : public CConfigurable {
 public:
  CServiceObject(const char* displayName, const char* section);
  ~CServiceObject() override;

  // Called in place of Configure when the object's mainswitch is off.
  virtual void OnDisabled() {}
  // Creates the object's counters in the statistics manager.
  virtual void RegisterStatistics() {}
  // Idle hook of the main loop; non-zero when the object did work.
  virtual int OnIdle(int idlePasses);
  // Called once when the previous run ended without a clean stop.
  virtual void OnResume() {}
  // A log named after the display name in the logs folder, with banner and
  // type prefix.
  virtual CLogFile* CreateLog();

  // Replaces the log by a fresh one from CreateLog and answers it.
  CLogFile* OpenLog();
  // Reads the section's "mainswitch" (on when neither the file nor the
  // descriptor has it): on sets active and answers Configure; off clears
  // active, calls OnDisabled and answers 1.
  int ConfigureWithMainSwitch(CConfigFile* configuration, CXmlNode* descriptor);

  const char* DisplayName() const { return displayName_.c_str(); }
  const char* Section() const { return section_.c_str(); }

  CCriticalSection lock;  // guards a subclass's own state
  std::unique_ptr<CLogFile> log;
  int active = 1;
  CStatistics* statistics = nullptr;  // the application's, not owned

 private:
  std::string displayName_;
  std::string section_;
};

// A component owned by the application.
class CServiceComponent : public CServiceObject {
 public:
  CServiceComponent(const char* displayName, const char* section);
  ~CServiceComponent() override;

  virtual void SetUpdater(CHTTPFileCacheUpdater* updater);
  // Called for every component, active or not, when the service shuts down.
  virtual void Stop() {}
  // A control action addressed to the component; a service result code.
  virtual int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply);
  virtual int GetStoreCount() { return 0; }
  virtual CEmailStore* GetStore(int index);
  // Approximate bytes in use; may append item elements to detail.
  virtual long MemoryUsage(CStrBuf& detail) = 0;
  // Why the last Configure answered 0, for the administrator: "configured
  // nothing: ..." with the keys that would give it work, or "failed: ...";
  // empty when the component cannot tell.
  virtual std::string NotStartedReason() const { return std::string(); }

  // Bytes of the five file-command strings and the disabled list.
  long BaseMemoryUsage() const;
  // Copies the five folders and patterns (null leaves one unset); every
  // backslash becomes "/".
  void SetFileCommandFolders(const char* fileRoot, const char* customFolder, const char* folderPattern,
                             const char* includePatterns, const char* excludePatterns);

  // The file commands, defined beside the control server since they read
  // the request. A component with a file root, addressed by its section in
  // "uid", answers DIRBROWSE ... DIRENABLE; everything else goes to its
  // HandleCommand. Edits go to the custom folder only; every path is
  // checked after resolving ".." and symbolic links.
  static int DispatchCommand(CServiceComponent* component, const char* action, int flag,
                             CHttpRequest* request, CSendBuffer* reply);
  // Reads "./data/<section>.browse" once.
  void LoadDisabledList();
  // Writes the list, or deletes the file when the list is empty; 0 or -1.
  int SaveDisabledList();
  // The custom-folder path of a path of either tree: 0, or 16 when it would
  // lie outside the custom folder (nothing is created then).
  int MapToCustom(const char* path, std::string& out);
  int CopyToCustom(const char* path, const char* name);
  int CopyFolderToCustom(const char* path, const char* name);

  CApplication* owner = nullptr;  // not owned
  std::optional<std::string> fileRoot;
  std::optional<std::string> customFolder;
  std::optional<std::string> folderPattern;
  std::optional<std::string> includePatterns;
  std::optional<std::string> excludePatterns;
  std::unique_ptr<CStrList> disabledList;  // full paths of switched-off files
};

}  // namespace vireloft
