/*
 * Keeps the state of a server-side web session and does the text work that HTTP log-in needs. A
 * CWebSession owns its user, named variables and attached objects; NewId gives it a key and an
 * identifier derived from that key. CHttpHeaderParams splits an authentication header into
 * parameters, and ComputeDigestResponse builds the hash to compare with the client's.
 * ReadCompactDateTime serves SetClientTimeOffset, which stores how far the client's clock is from
 * the server's.
 */
#include "shared/net/http/web_session.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/base/text/encodings.h"
#include "shared/core/cipher/cipher.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// An empty result means that the digest failed. The hex text from Md5Hex belongs to this function
// and is freed on both paths.
std::string Md5Of(const std::string& text) {
  char* hex = nullptr;
  if (Md5Hex(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), &hex) != 0 ||
      hex == nullptr) {
    std::free(hex);
    return std::string();
  }
  std::string result(hex);
  std::free(hex);
  return result;
}

// Stops at the first character that is no digit, the terminator included, so a short text is not
// read past its end. *out is written only on success.
bool ReadDigits(const char* p, int count, int* out) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    value = value * 10 + (p[i] - '0');
  }
  *out = value;
  return true;
}

}  // namespace

CSessionVariable::CSessionVariable(const char* variableName, const char* text)
    : CNamedValue(variableName, nullptr) {
  // SetText frees the old value first, which is why the base is given null to start with.
  SetText(text);
}

CSessionVariable::~CSessionVariable() { std::free(reinterpret_cast<void*>(value)); }

void CSessionVariable::SetText(const char* text) {
  std::free(reinterpret_cast<void*>(value));
  // The variable owns this copy, so a pointer taken from Text() is dead after the next SetText.
  // Null is stored as empty text.
  value = reinterpret_cast<intptr_t>(strdup(text != nullptr ? text : ""));
}

CWebSession::CWebSession() : CNamedValue(nullptr, nullptr), lastAccess(platform::WallClockNow()) {}

CWebSession::~CWebSession() {
  // The objects are told first, while the user, the variables and the other attached objects still
  // exist for OnSessionEnd to use.
  for (auto& entry : attached_)
    if (entry.second != nullptr) entry.second->OnSessionEnd(this);
  attached_.clear();
  variables_.clear();
  user.reset();
}

// The user's name wins over the prefix. The session's name becomes the start text plus the random
// hex digits; the identifier is the base64 form of that name plus a comma and the time, so both
// change together.
void CWebSession::NewId(const char* prefix) {
  const char* start = user != nullptr ? user->HttpUserName() : (prefix != nullptr ? prefix : "");
  if (*start == '\0') return;
  uint64_t random[2] = {0, 0};
  platform::RandomBytes(random, sizeof(random));
  CStrBuf key;
  key.Format("%s%lx%lx", start, static_cast<unsigned long>(random[0]), static_cast<unsigned long>(random[1]));
  SetName(key.c_str());
  lastAccess = platform::WallClockNow();
  key.AppendFormat(",%ld", long(lastAccess));
  char* encoded = nullptr;
  Base64Encode(key.data, key.length, &encoded, false);
  identifier.Empty();
  // Blanks and line breaks are dropped so that the identifier is one unbroken word.
  for (const char* c = encoded != nullptr ? encoded : ""; *c != '\0'; ++c)
    if (*c != '\r' && *c != '\n' && *c != ' ') identifier.AppendChar(*c);
  std::free(encoded);
}

void CWebSession::SetVariable(const char* variableName, const char* text) {
  if (variableName == nullptr) return;
  auto found = variables_.find(variableName);
  if (found != variables_.end())
    found->second->SetText(text);
  else
    variables_.emplace(variableName, std::make_unique<CSessionVariable>(variableName, text));
}

void CWebSession::SetVariableInt(const char* variableName, long number) {
  CStrBuf text;
  text.Format("%ld", number);
  SetVariable(variableName, text.c_str());
}

// The pointer belongs to the variable and is valid until that variable is set again or removed, or
// the session ends.
const char* CWebSession::GetVariable(const char* variableName) const {
  if (variableName == nullptr) return nullptr;
  auto found = variables_.find(variableName);
  return found != variables_.end() ? found->second->Text() : nullptr;
}

long CWebSession::GetVariableInt(const char* variableName) const {
  const char* text = GetVariable(variableName);
  // A missing variable and a text without a leading number both give 0; "12abc" gives 12.
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

bool ReadCompactDateTime(const char* text, int64_t* out) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  // The lengths are 8 for the date, 15 with "T" and six time digits, and 16 with a final "Z".
  if (length != 8 && length != 15 && !(length == 16 && text[15] == 'Z')) return false;
  struct tm fields {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, 4, &year) || !ReadDigits(text + 4, 2, &month) || !ReadDigits(text + 6, 2, &day))
    return false;
  if (length > 8) {
    if (text[8] != 'T' || !ReadDigits(text + 9, 2, &hour) || !ReadDigits(text + 11, 2, &minute) ||
        !ReadDigits(text + 13, 2, &second))
      return false;
  }
  // Second 60 is let through for leap seconds. Day 31 passes in every month, and timegm carries
  // the excess over: "20230231" becomes 3 March 2023.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  *out = int64_t(timegm(&fields));
  return true;
}

void CWebSession::SetClientTimeOffset(const char* clientTime, const char* serverTime) {
  if (clientTime == nullptr || *clientTime == '\0' || serverTime == nullptr || *serverTime == '\0') return;
  int64_t client = 0;
  int64_t server = 0;
  if (!ReadCompactDateTime(clientTime, &client) || !ReadCompactDateTime(serverTime, &server)) return;
  // Positive when the client is ahead: 12:00:00 against 11:00:00 gives 3600. If either text is
  // unreadable, the earlier offset stays.
  clientTimeOffset = int(client - server);
}

// A known name gets the new object in its old position, so the indexes of GetAttachedAt stay
// stable. The replaced object is destroyed without a call to OnSessionEnd.
void CWebSession::Attach(const char* objectName, std::unique_ptr<CSessionObject> object) {
  const std::string key = objectName != nullptr ? objectName : "";
  for (auto& entry : attached_) {
    if (entry.first == key) {
      entry.second = std::move(object);
      return;
    }
  }
  attached_.emplace_back(key, std::move(object));
}

CSessionObject* CWebSession::GetAttached(const char* objectName) const {
  const std::string key = objectName != nullptr ? objectName : "";
  for (const auto& entry : attached_)
    if (entry.first == key) return entry.second.get();
  return nullptr;
}

CSessionObject* CWebSession::GetAttachedAt(int index) const {
  return index >= 0 && index < int(attached_.size()) ? attached_[size_t(index)].second.get() : nullptr;
}

void CWebSession::RemoveVariable(const char* variableName) {
  if (variableName != nullptr) variables_.erase(variableName);
}

// A word without "=" is kept with an empty value, so the scheme name counts as a parameter too:
// Digest realm="a, b", nc=1 gives Digest, realm with the value a, b, and nc with 1.
CHttpHeaderParams::CHttpHeaderParams(const char* text) {
  if (text == nullptr) return;
  const char* p = text;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    const char* nameStart = p;
    while (*p != '\0' && *p != '=' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    std::string paramName(nameStart, p);
    std::string value;
    if (*p == '=') {
      ++p;
      if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value. One at the very end is kept as it is, so p cannot pass the terminator.
          if (*p == '\\' && p[1] != '\0') ++p;
          value += *p++;
        }
        if (*p == '"') ++p;
      } else {
        const char* valueStart = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
        value.assign(valueStart, p);
      }
    }
    if (!paramName.empty()) params_.emplace_back(std::move(paramName), std::move(value));
  }
}

// The first of several equal names wins. The pointer lives as long as this object.
const char* CHttpHeaderParams::Get(const char* paramName) const {
  if (paramName == nullptr) return nullptr;
  for (const auto& param : params_)
    if (strcasecmp(param.first.c_str(), paramName) == 0) return param.second.c_str();
  return nullptr;
}

char* ComputeDigestResponse(const char* user, const char* realm, const char* password, const char* method,
                            const char* uri, const char* nonce, const char* nc, const char* cnonce,
                            int withQop, const char* qop) {
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  const std::string ha1 = Md5Of(text(user) + ":" + text(realm) + ":" + text(password));
  const std::string ha2 = Md5Of(text(method) + ":" + text(uri));
  if (ha1.empty() || ha2.empty()) return nullptr;
  std::string material = ha1 + ":" + text(nonce) + ":";
  // With qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2, without it ha1:nonce:ha2. The order
  // and the colons must match the client's exactly, or the hashes differ.
  if (withQop != 0) material += text(nc) + ":" + text(cnonce) + ":" + text(qop) + ":";
  material += ha2;
  const std::string response = Md5Of(material);
  return response.empty() ? nullptr : strdup(response.c_str());
}

}  // namespace vireloft
