#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/containers/named_item.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CWebSession;

// A user as the HTTP server's log-in sees it: the name and the stored
// password that Digest needs in the clear. Implemented by the user records
// of a higher layer.
class CHttpUser {
 public:
  virtual ~CHttpUser() = default;
  virtual const char* HttpUserName() const = 0;
  virtual const char* HttpPassword() const = 0;
};

// The user store that Basic and Digest consult; implemented by a higher
// layer. Called on the main-loop thread.
class CHttpUserDirectory {
 public:
  virtual ~CHttpUserDirectory() = default;
  // The user of that name, or null.
  virtual std::unique_ptr<CHttpUser> FindHttpUser(const char* name) = 0;
  virtual bool CheckPassword(const CHttpUser& user, const char* password) = 0;
};

// An object attached to a session under a name, told when the session ends.
class CSessionObject {
 public:
  virtual ~CSessionObject() = default;
  virtual void OnSessionEnd(CWebSession* /*session*/) {}
};

// One named variable of a session.
class CSessionVariable : public CNamedValue {
 public:
  CSessionVariable(const char* variableName, const char* text);
  ~CSessionVariable() override;
  void SetText(const char* text);
  const char* Text() const { return static_cast<const char*>(Pointer()); }
};

// A server-side session found by its identifier: the logged-in user, named
// variables and attached objects. Its name is the key of the server's table.
// Owned by that table. Main-loop thread only.
class CWebSession : public CNamedValue {
 public:
  CWebSession();
  ~CWebSession() override;

  // Identifier = base64(prefix + two random 64-bit values + "," + time);
  // the prefix is the user's name when there is a user. Nothing happens
  // with an empty prefix.
  void NewId(const char* prefix);
  void SetVariable(const char* variableName, const char* value);
  void SetVariableInt(const char* variableName, long value);
  const char* GetVariable(const char* variableName) const;
  long GetVariableInt(const char* variableName) const;
  // "YYYYMMDD[THHMMSS[Z]]" texts, both read as UTC fields.
  void SetClientTimeOffset(const char* clientTime, const char* serverTime);
  // Attached objects by name (made on first use); the session owns them.
  void Attach(const char* objectName, std::unique_ptr<CSessionObject> object);
  CSessionObject* GetAttached(const char* objectName) const;
  int AttachedCount() const { return int(attached_.size()); }
  // The object at a position of the table (order of attachment); null outside.
  CSessionObject* GetAttachedAt(int index) const;
  void RemoveVariable(const char* variableName);
  const char* Key() const { return name != nullptr ? name : ""; }

  std::unique_ptr<CHttpUser> user;
  CStrBuf identifier;
  int keepAlive = 0;
  int64_t lastAccess;
  int clientTimeOffset = 0;
  int autoRefresh = -1;
  int scriptEnabled = 1;

 private:
  std::map<std::string, std::unique_ptr<CSessionVariable>> variables_;
  std::vector<std::pair<std::string, std::unique_ptr<CSessionObject>>> attached_;
};

// Name=value parameters of an authentication header, split at commas and
// blanks outside double quotes; values lose their quotes.
class CHttpHeaderParams {
 public:
  explicit CHttpHeaderParams(const char* text);
  // The value of the name (ignoring case), or null.
  const char* Get(const char* paramName) const;
  int Count() const { return int(params_.size()); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// The Digest response as 32 lower-case hex digits in a malloc'ed text, or
// null when a digest fails.
char* ComputeDigestResponse(const char* user, const char* realm, const char* password, const char* method,
                            const char* uri, const char* nonce, const char* nc, const char* cnonce,
                            int withQop, const char* qop);
// Seconds since 1970 of "YYYYMMDD[THHMMSS[Z]]" read as UTC; false when not.
bool ReadCompactDateTime(const char* text, int64_t* out);

}  // namespace vireloft
