#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shared/base/containers/named_item.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CFileStore;
class CHttpInterface;
class CHttpRequest;
class CLogFile;
class CMimeTypeMap;
class CSendBuffer;
class CTemplate;
class CUserRecord;
class CWebSession;
class CWebUiComponent;
class CWebUiTemplate;

// Results of CWebUiNode::CheckSession.
inline constexpr int kSessionOk = 0;
inline constexpr int kSessionNone = -2;
inline constexpr int kSessionInvalid = -3;
inline constexpr int kSessionNoUser = -4;
inline constexpr int kSessionBadPassword = -5;
inline constexpr int kSessionCapsLock = -6;
inline constexpr int kSessionReminderSent = -7;
inline constexpr int kSessionReminderUnsupported = -8;
inline constexpr int kSessionThrottled = -9;

// Login modes of a node.
inline constexpr int kLoginPublic = 0;
inline constexpr int kLoginInherit = 1;
inline constexpr int kLoginRequired = 2;

// Password errors of a form change.
inline constexpr int kPasswordsDiffer = 1;
inline constexpr int kPasswordEmpty = 2;
inline constexpr int kPasswordOldWrong = 3;

// Static file cache limits.
inline constexpr int64_t kMaxFileCacheBytes = 32 * 1024 * 1024;
inline constexpr int64_t kMaxCachedFileBytes = 4 * 1024 * 1024;

// A static file kept in a node's cache: its path, bytes and modification
// time when read. Owned by the node's cache.
class CCachedFile : public CNamedItem {
 public:
  CCachedFile(const char* path, int64_t modified, std::unique_ptr<CStrBuf> bytes);
  ~CCachedFile() override;

  std::unique_ptr<CStrBuf> data;
  int64_t modifiedTime;
};

// A node of the web interface's URL tree: a page, an area or a static
// folder. A node does not own its children: each belongs to whoever made it
// (see CWebUiPage), the children table only links them. Main-loop thread
// only.
class CWebUiNode : public CNamedItem {
 public:
  CWebUiNode(CHttpInterface* owner, const char* nodeName);
  ~CWebUiNode() override;

  virtual void OnRequestPath(const char* path);
  virtual void OnSessionUsed(CWebSession* session);
  virtual void OnSessionDeleted(CWebSession* session);
  virtual int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                            CHttpRequest* request, CStrBuf* body, CStrBuf* head);
  virtual int FillLoginToken(const char* requestPath, CTemplate* tmpl, int tokenIndex, CStrBuf* out);
  virtual int ServeFile(const char* head, CHttpRequest* request, CStringList* pathList, CSendBuffer* reply);
  virtual CWebUiComponent* CreateComponent(CWebSession* session, const char* componentName);
  // Answers -8 (not supported) and writes nothing.
  virtual int SendPasswordReminder(const char* userName, CSendBuffer* reply);
  virtual bool IsVisibleTo(CUserRecord* user);

  int Dispatch(CStringList* pathList, const char* clientAddress, CHttpRequest* request, CSendBuffer* reply);
  int CheckSession(const char* clientAddress, CHttpRequest* request, CWebSession** session);
  int ServeLoginPage(int code, CStringList* pathList, const char* clientAddress, CHttpRequest* request,
                     CSendBuffer* reply);
  int ProcessComponents(CWebSession* session, CStringList* pathList, const char* clientAddress,
                        CHttpRequest* request, CSendBuffer* reply);
  int ApplyUserFieldChanges(CWebSession* session, CHttpRequest* request);
  void ApplyUserFieldChange(CHttpRequest* request, CUserRecord* user, const char* text);
  int ServeBinaryFile(CHttpRequest* request, CSendBuffer* reply, int* status);

  int EffectiveLoginMode() const;
  CWebUiTemplate* EffectiveLoginTemplate() const;
  void AddChild(CWebUiNode* node);
  // Unlinks a child (not deleted).
  void RemoveChild(CWebUiNode* node);
  CWebUiNode* FindChild(const char* childName) const;
  int ChildCount() const { return int(children_.size()); }
  void SetCharset(const char* charsetName);
  void SetCharsetIndex(int index);
  void SetFolder(const char* path);
  CWebUiComponent* GetComponent(CWebSession* session, CHttpRequest* request, const char* componentName);
  // One try per code: the session's "vrfycode" is removed by every check.
  bool CheckVerificationCode(CWebSession* session, CHttpRequest* request);
  // A new malloc'ed text the caller frees, or null.
  char* GetLoginUserName(CHttpRequest* request);
  bool SaveUser(CUserRecord* user);
  CLogFile* GetRequestLog() const;
  // Writers of direct addresses (values escaped for HTML).
  void WriteDirectUrl(CWebSession* session, const char* pagePath, const char* action, const char* parameter,
                      CStrBuf* out);
  void WriteDirectLink(CWebSession* session, const char* pagePath, const char* text, const char* title,
                       const char* action, const char* parameter, CStrBuf* out, const char* target);
  void WriteDirectImageLink(CWebSession* session, const char* pagePath, const char* altText,
                            const char* action, const char* linkName, const char* parameter, CStrBuf* out,
                            bool maxSize, bool link);

  CHttpInterface* GetServer() const { return server; }
  const char* Name() const { return name != nullptr ? name : ""; }
  const char* GetFolder() const { return folder.c_str(); }
  int64_t FileCacheBytes() const { return fileCacheBytes_; }
  int FileCacheCount() const { return int(fileCache_.size()); }

  // Fields in their documented order.
  const CMimeTypeMap* contentTypes = nullptr;
  int inlineDownloads = 0;
  int utf8Form = 0;
  CHttpInterface* server;
  CWebUiNode* parent = nullptr;
  int loginMode = kLoginPublic;
  CWebUiTemplate* loginTemplate = nullptr;
  int passwordError = 0;
  CStrBuf folder;  // with a trailing "/"
  int childFlag = 1;
  int order = 16384;
  CStrBuf charsetName;
  int charsetIndex = 0;
  int componentLog = 0;
  CFileStore* fileStore = nullptr;

 private:
  void SaveSessionUser(CUserRecord* user, const char* clientAddress);
  const CCachedFile* LoadCachedFile(const std::string& path, int64_t modified);

  std::map<std::string, CWebUiNode*> children_;  // by lower-case name, not owned
  bool hasFileCache_ = false;
  std::map<std::string, std::unique_ptr<CCachedFile>> fileCache_;
  int64_t fileCacheBytes_ = 0;
};

// Appends a text link to an address already written for HTML: the target,
// title and text are escaped here.
void WriteTextAnchor(const CStrBuf& url, const char* text, const char* title, const char* target,
                     CStrBuf* out);

}  // namespace vireloft
