/*
 * Decides whether a password is right for a user, for two kinds of user storage: CUserDatabase
 * with SQLite rows and CUserStore with field-based users. The database's CheckPassword picks the
 * route from the record's flags: Active Directory first, then LDAP, else a comparison with the
 * stored password. Directory routes bind as the user and, once accepted, tidy what is stored
 * locally: the database blanks an ordinary password, the store turns a bare marker into a marker
 * with a token. Client failures are translated to the kUser codes, which GetLoginErrorText puts
 * into words.
 */
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/mail/users/user_store.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/ldap_directory.h"

namespace vireloft {

namespace {

// A password field holding one of these markers, bare or with a token, says that a directory
// checks the user; it is not itself a password.
constexpr const char* kAdMarker = "$activedir$";
constexpr const char* kLdapMarker = "$ldap$";
// Shared by StoreLoginToken, which writes tokens, and IsMarkerOrToken, which recognises them. With
// another length, tokens already stored would pass for ordinary passwords.
constexpr int kTokenLength = 6;
constexpr int kAdHostAttempts = 3;

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Accepts the marker alone or followed by exactly "(" + 6 characters + ")", so "$ldap$(abc123)"
// passes with a rest of 8 characters. Text that merely begins with a marker is not one.
bool IsMarkerOrToken(const char* text, const char* marker) {
  const size_t markerLength = std::strlen(marker);
  if (std::strncmp(text, marker, markerLength) != 0) return false;
  const char* rest = text + markerLength;
  if (*rest == '\0') return true;
  return std::strlen(rest) == kTokenLength + 2 && rest[0] == '(' && rest[kTokenLength + 1] == ')';
}

// Null when the factory yields nothing or Load fails. Callers start with code kAdsiError, so a
// missing client ends as a directory error without a case of its own.
std::unique_ptr<CAdsiClient> MakeClient(const AdsiClientFactory& factory) {
  std::unique_ptr<CAdsiClient> client = factory ? factory() : std::make_unique<CAdsiClient>();
  if (client != nullptr && client->Load() != 0) client.reset();
  return client;
}

// The Active Directory client's failure as a log-in result.
int MapAdsiFailure(int code) {
  // Keeps apart a refusal of the configured admin account and a refusal of the user; the remaining
  // codes become a general directory error.
  if (code == kAdsiAdminLogonFailure) return kUserDirectoryAdminRejected;
  if (code == kAdsiUserLogonFailure) return kUserBadPassword;
  return kUserDirectoryError;
}

// Binds with each non-empty candidate in turn; the first success wins.
int AuthenticateAny(const std::string& host, int port, std::initializer_list<const char*> candidates,
                    const char* password, CStrBuf& error) {
  int result = -1;
  bool tried = false;
  for (const char* dn : candidates) {
    if (IsEmpty(dn)) continue;
    tried = true;
    // A new object for each candidate, so no state of a failed bind carries over to the next.
    CLdapDirectory directory;
    result = directory.Authenticate(host.c_str(), port, dn, password, error);
    if (result == 0) {
      // An earlier candidate may have left its failure text here; success must not return with it.
      error.Empty();
      return 0;
    }
  }
  if (!tried) error.Set("LDAP Bind failure: empty DN or password");
  return -1;
}

}  // namespace

bool IsDirectoryPasswordMarker(const char* text) {
  return text != nullptr && (IsMarkerOrToken(text, kAdMarker) || IsMarkerOrToken(text, kLdapMarker));
}

// An empty string tells the caller there is no local password to use. Otherwise the pointer refers
// to the record's own string and is valid only while that stays unchanged.
const char* CUserRecord::HttpPassword() const {
  if ((flags & (kUserActiveDirectory | kUserLdap)) != 0 || IsDirectoryPasswordMarker(password.c_str()))
    return "";
  return password.c_str();
}

// Empty texts and markers never match, not even themselves, so typing "$ldap$" does not log in a
// user whose field holds it. Hashing brings both sides to 32 bytes, which lets CRYPTO_memcmp
// compare texts of different lengths in a time that does not depend on where they differ.
bool CUserDatabase::PasswordMatches(const char* a, const char* b) {
  if (IsEmpty(a) || IsEmpty(b) || IsDirectoryPasswordMarker(a) || IsDirectoryPasswordMarker(b)) return false;
  unsigned char digestA[SHA256_DIGEST_LENGTH];
  unsigned char digestB[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a), std::strlen(a), digestA);
  SHA256(reinterpret_cast<const unsigned char*>(b), std::strlen(b), digestB);
  return CRYPTO_memcmp(digestA, digestB, SHA256_DIGEST_LENGTH) == 0;
}

// Appends to text, so the caller may have put a prefix there; kUserOk adds nothing. hr and error
// are used for kUserDirectoryError alone.
void CUserDatabase::GetLoginErrorText(int code, HRESULT hr, const char* error, CStrBuf& text) {
  switch (code) {
    case kUserOk:
      break;
    case kUserDatabaseError:
      text.Append("database error");
      break;
    case kUserDirectoryError:
      text.AppendFormat("Active Directory error (0x%x - %s)", static_cast<unsigned>(hr),
                        error != nullptr ? error : "");
      break;
    case kUserDirectoryAdminRejected:
      text.Append("incorrect Active Directory admin details specified, cannot query");
      break;
    case kUserNotFound:
      text.Append("user not found");
      break;
    case kUserFailed:
      text.Append("unknown error");
      break;
    // Takes kUserBadPassword as well as codes not listed above.
    default:
      text.Append("incorrect password");
      break;
  }
}

bool CUserDatabase::CheckPassword(const CHttpUser& user, const char* password) {
  // FindHttpUser hands out records of this database.
  auto* record = const_cast<CUserRecord*>(dynamic_cast<const CUserRecord*>(&user));
  if (record == nullptr) return false;
  CStrBuf error;
  HRESULT hr = S_OK;
  return CheckPassword(record, password, error, &hr) == kUserOk;
}

// hr is written only on the directory routes, so the caller should set it beforehand. A local user
// without a row gets kUserBadPassword, not kUserNotFound.
int CUserDatabase::CheckPassword(CUserRecord* record, const char* password, CStrBuf& error, HRESULT* hr) {
  if (record == nullptr) return kUserNotFound;
  if ((record->flags & kUserActive) == 0) return kUserBadPassword;
  if ((record->flags & kUserActiveDirectory) != 0)
    return CheckPasswordActiveDirectory(record, password, error, hr);
  if ((record->flags & kUserLdap) != 0) {
    if (hr != nullptr) *hr = S_OK;
    return CheckPasswordLdap(record, password, error);
  }
  if (record->name.length == 0) return kUserBadPassword;
  int code = 0;
  // The query tests the flag bit again in the row itself, so a change in the database counts even
  // when the record in memory is older.
  sqlite3_stmt* row = Select(
      "SELECT tabUsers.uidU,tabUsers.szUPass,tabUsers.nUFlags FROM tabUsers WHERE tabUsers.szUName=? AND "
      "tabUsers.nUFlags&1",
      {record->name.c_str()}, &code);
  if (row == nullptr || (code != SQLITE_ROW && code != SQLITE_DONE)) {
    EndSelect(row);
    return kUserDatabaseError;
  }
  bool match = false;
  if (code == SQLITE_ROW) {
    // The text belongs to the statement, so the comparison has to come before EndSelect.
    const auto* stored = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    match = PasswordMatches(password, stored);
  }
  EndSelect(row);
  return match ? kUserOk : kUserBadPassword;
}

// True also when there was nothing to clear. Markers stay, since they carry the information that a
// directory is in charge.
bool CUserDatabase::ClearStoredPassword(CUserRecord* record) {
  const char* stored = record->GetPassword();
  if (IsEmpty(stored) || IsDirectoryPasswordMarker(stored)) return true;
  record->SetPassword("");
  return SaveUser(record);
}

int CUserDatabase::CheckPasswordActiveDirectory(CUserRecord* record, const char* password, CStrBuf& error,
                                                HRESULT* hr) {
  if (record == nullptr) return kUserNotFound;
  if ((record->flags & kUserActive) == 0) return kUserBadPassword;
  HRESULT result = S_OK;
  std::unique_ptr<CAdsiClient> client = MakeClient(adsiFactory);
  int code = kAdsiError;
  CStrBuf path;
  if (client != nullptr) {
    code = client->AuthenticateUser(adDomain.c_str(), adHost.c_str(), adPort, adAccount.c_str(),
                                    adPassword.c_str(), record->GetName(),
                                    password != nullptr ? password : "", &result, &path);
  }
  if (hr != nullptr) *hr = result;
  if (code == kAdsiOk) {
    // The result is not used: the directory has already accepted the user, and a failed save does
    // not undo that.
    ClearStoredPassword(record);
    return kUserOk;
  }
  error.Set(AdsiErrorText(code));
  return MapAdsiFailure(code);
}

int CUserDatabase::CheckPasswordLdap(CUserRecord* record, const char* password, CStrBuf& error) {
  if (record == nullptr) return kUserNotFound;
  if ((record->flags & kUserActive) == 0) return kUserBadPassword;
  // The "dn" setting is read just below, so the fields must be loaded by now.
  if (!record->fieldsLoaded) record->LoadFields();
  const char* setting = record->GetSetting("dn");
  const std::string dn = setting != nullptr ? setting : "";
  // Tries the configured DN, then the user name, then the email address; without a "dn" setting
  // the first is skipped as empty.
  if (AuthenticateAny(ldapHost, ldapPort, {dn.c_str(), record->GetName(), record->GetEmail()}, password,
                      error) != 0) {
    return kUserFailed;
  }
  ClearStoredPassword(record);
  return kUserOk;
}

// Works for inactive users too and changes nothing stored.
int CUserDatabase::TestDirectoryLogin(CUserRecord* record, const char* text, HRESULT* hr) {
  if (record == nullptr) return kUserNotFound;
  HRESULT result = S_OK;
  std::unique_ptr<CAdsiClient> client = MakeClient(adsiFactory);
  int code = kAdsiError;
  if (client != nullptr) {
    code = client->TestLogins(adDomain.c_str(), adHost.c_str(), adAccount.c_str(), adPassword.c_str(),
                              record->GetDisplayName(), text, &result);
  }
  if (hr != nullptr) *hr = result;
  return code == kAdsiOk ? kUserOk : MapAdsiFailure(code);
}

// ---------------------------------------------------------------------------
// Stored users

bool CUserStore::StoreLoginToken(CStoredUser* user, const char* marker) {
  // Only the bare marker is replaced. Once the field reads like "$ldap$(abc123)" it no longer
  // equals the marker, so later log-ins return here without saving.
  const char* stored = user->GetField("p");
  if (stored == nullptr || std::strcmp(stored, marker) != 0) return true;
  CStrBuf token;
  token.SetRandom(kTokenLength, 3, nullptr);
  CStrBuf value(marker);
  value.AppendFormat("(%s)", token.c_str());
  user->SetField("p", value.c_str());
  user->changed = true;
  return SaveUser(user);
}

int CUserStore::CheckPasswordActiveDirectory(CStoredUser* user, const char* password, CStrBuf& error,
                                             HRESULT* hr) {
  if (user == nullptr) return kUserNotFound;
  if (!user->IsActive()) return kUserBadPassword;
  std::unique_ptr<CAdsiClient> client = MakeClient(adsiFactory);
  HRESULT result = S_OK;
  int code = kAdsiError;
  CStrBuf path;
  const char* name = user->GetField("u");
  for (int attempt = 0; client != nullptr && attempt < kAdHostAttempts; ++attempt) {
    // Reset on each round, so that the caller gets the path and result of the last attempt only.
    path.Empty();
    result = S_OK;
    code = client->AuthenticateUser(adDomain.c_str(), adHost.c_str(), adPort, adAccount.c_str(),
                                    adPassword.c_str(), name != nullptr ? name : "",
                                    password != nullptr ? password : "", &result, &path);
    if (code != kAdsiInvalidPath) break;
    if (!adHostConfigured.empty() && adHost == adHostConfigured) {
      adHost = "127.0.0.1";
    } else if (adHost == "127.0.0.1") {
      adHost = "localhost";
    } else {
      adHost = adHostConfigured;
    }
  }
  if (hr != nullptr) *hr = result;
  if (code == kAdsiOk) {
    StoreLoginToken(user, kAdMarker);
    return kUserOk;
  }
  error.Set(AdsiErrorText(code));
  error.Append(" for ");
  error.Append(path.c_str());
  return MapAdsiFailure(code);
}

int CUserStore::CheckPasswordLdap(CStoredUser* user, const char* password, CStrBuf& error) {
  if (user == nullptr) return kUserNotFound;
  if (!user->IsActive()) return kUserBadPassword;
  // Copies each field and turns null into an empty string, which AuthenticateAny skips.
  auto field = [user](const char* name) {
    const char* value = user->GetField(name);
    return std::string(value != nullptr ? value : "");
  };
  const std::string dn = field("dn");
  const std::string name = field("u");
  const std::string email = field("e");
  if (AuthenticateAny(ldapHost, ldapPort, {dn.c_str(), name.c_str(), email.c_str()}, password, error) != 0) {
    return kUserFailed;
  }
  StoreLoginToken(user, kLdapMarker);
  return kUserOk;
}

int CUserStore::TestDirectoryLogin(CStoredUser* user, const char* text, HRESULT* hr) {
  if (user == nullptr) return kUserNotFound;
  std::unique_ptr<CAdsiClient> client = MakeClient(adsiFactory);
  HRESULT result = S_OK;
  int code = kAdsiError;
  const char* display = user->GetField("d");
  if (client != nullptr) {
    // Uses adHostConfigured rather than adHost, so the test covers the configured host even after
    // log-ins have moved to a fallback.
    code = client->TestLogins(adDomain.c_str(), adHostConfigured.c_str(), adAccount.c_str(),
                              adPassword.c_str(), display != nullptr ? display : "", text, &result);
  }
  if (hr != nullptr) *hr = result;
  return code == kAdsiOk ? kUserOk : MapAdsiFailure(code);
}

}  // namespace vireloft
