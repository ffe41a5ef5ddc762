#pragma once

#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Authentication types of a destination.
enum SmtpAuthType : int {
  kSmtpAuthNone = 0,
  kSmtpAuthPlain = 1,
  kSmtpAuthLogin = 2,
};

// The recipients of one message that go to one destination: a route's
// host, the configured mail server or smart host, a forced server, a
// recipient's own route, or the MX hosts of their domain ("mx"). Owned by
// its session. Main-loop thread only.
class CDeliveryGroup {
 public:
  CDeliveryGroup() = default;
  virtual ~CDeliveryGroup() = default;
  CDeliveryGroup(const CDeliveryGroup&) = delete;
  CDeliveryGroup& operator=(const CDeliveryGroup&) = delete;

  bool IsMx() const { return std::strcmp(kind.c_str(), "mx") == 0; }
  bool HasOpenRecipients() const { return nextRecipient < recipients.count; }

  CStringList recipients;
  int nextRecipient = 0;  // the next one RCPT TO goes to
  int port = 25;
  CStrBuf address;  // resolved dotted IPv4 address
  CStrBuf host;     // host to connect to: the route's, or the chosen MX host
  CStrBuf domain;   // the recipients' domain (MX groups)
  int tls = 0;
  int mxCount = -1;  // MX hosts still to try; -1 before the first answer
  int authType = kSmtpAuthNone;
  CStrBuf user;
  CStrBuf password;
  CStrBuf kind;  // "mx", "domainroute", "mailserver", "smarthost", "forced", ...
};

}  // namespace vireloft
