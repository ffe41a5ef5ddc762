/*
 * Builds the HTTP request that registers a callback for one feed's updates. Configure first stores
 * the feed's names and the element's attributes, then hands over to the cloud or the hub builder;
 * the cloud builder reads the stored path, protocol and procedure back. Both builders rewrite the
 * same inherited request fields, so a job can be configured again and change from one kind to the
 * other. A -2 can come after some fields have already changed.
 */
#include "app/notify/update_subscription_job.h"

#include <strings.h>

#include <cstring>

#include "app/notify/user_agent.h"
#include "shared/base/xml/xml_node.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Lets a prefixed name such as "atom:link" match "link": with lengths 9 and 4 the comparison
// starts at offset 5. The length test comes first so that the start cannot fall before the text.
bool EndsWithNoCase(const char* text, const char* suffix) {
  const size_t length = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && strcasecmp(text + length - suffixLength, suffix) == 0;
}

// A fresh secret: random bytes as lower-case hex; empty when the generator
// fails.
void MakeSecret(CStrBuf& out) {
  unsigned char bytes[kHubSecretBytes] = {};
  out.Empty();
  // out is emptied before this return, so a failure leaves no old secret behind and ConfigureHub
  // sends none.
  if (!platform::RandomBytes(bytes, sizeof(bytes))) return;
  for (unsigned char byte : bytes) out.AppendFormat("%02x", byte);
}

}  // namespace

CUpdateSubscriptionJob::CUpdateSubscriptionJob() { SetProductUserAgent(*this); }

CUpdateSubscriptionJob::~CUpdateSubscriptionJob() = default;

int CUpdateSubscriptionJob::Configure(const char* feedName, bool cloudAllowed, bool hubAllowed,
                                      const char* callbackHost, int callbackPort, const char* callbackPath,
                                      const char* procedureName, CXmlNode* element, const char* feedUrlText) {
  if (IsEmpty(feedUrlText) || element == nullptr) return -2;
  // The cloud or hub is the feed's say, not the administrator's.
  namedByRemote = 1;
  name.Set(feedName != nullptr ? feedName : "");
  feedUrl.Set(feedUrlText);
  const char* value = element->GetAttribute("path");
  cloudPath.Set(value != nullptr ? value : "");
  value = element->GetAttribute("registerProcedure");
  registerProcedure.Set(value != nullptr ? value : "");
  value = element->GetAttribute("protocol");
  protocolName.Set(value != nullptr ? value : "");

  if (cloudAllowed && std::strcmp(element->Name(), "cloud") == 0)
    return ConfigureCloud(element, callbackPort, callbackPath, procedureName);
  if (hubAllowed && EndsWithNoCase(element->Name(), "link") && element->GetAttribute("href") != nullptr)
    return ConfigureHub(element, callbackHost, callbackPort, callbackPath);
  return -2;
}

int CUpdateSubscriptionJob::ConfigureCloud(CXmlNode* element, int callbackPort, const char* callbackPath,
                                           const char* procedureName) {
  const char* domain = element->GetAttribute("domain");
  const long cloudPort = element->GetAttributeInt("port");
  // Tested before the request is touched: a refusal here keeps the job's earlier parameters, host
  // and port. The port is checked as a long, before the cast to int could change it.
  if (IsEmpty(domain) || cloudPort <= 0 || cloudPort > 65535 || cloudPath.length == 0) return -2;
  ClearParams();
  RemoveHeader("Content-Type");
  RemoveHeader("SOAPAction");
  urlError.Empty();
  host.Set(domain);
  port = int(cloudPort);
  tls = 0;
  SetPath(cloudPath.c_str());
  // Port 80 is HTTP's default and stays out of the header; port 5337 would give "domain:5337".
  if (port == 80) {
    SetHeader("Host", domain);
  } else {
    CStrBuf hostHeader;
    hostHeader.Format("%s:%d", domain, port);
    SetHeader("Host", hostHeader.c_str());
  }
  // Only the start of the protocol name counts, in upper or lower case. Anything else, an empty
  // name included, is posted as a form.
  if (strncasecmp(protocolName.c_str(), "xml-rpc", 7) == 0) {
    SetContentType("text/xml");
    bodyKind = kHttpBodyXmlRpc;
    AddParam(kHttpParamString, "methodName", registerProcedure.c_str());
  } else if (strncasecmp(protocolName.c_str(), "soap", 4) == 0) {
    SetContentType("text/xml");
    bodyKind = kHttpBodySoap;
    AddParam(kHttpParamString, registerProcedure.c_str(), "");
  } else {
    SetContentType("application/x-www-form-urlencoded");
    bodyKind = kHttpBodyForm;
  }
  AddParam(kHttpParamString, "notifyProcedure", procedureName != nullptr ? procedureName : "");
  AddParamInt("port", callbackPort);
  // Names how the callback is to be notified, whatever protocol this registration itself uses.
  AddParam(kHttpParamString, "protocol", "http-post");
  AddParam(kHttpParamString, "path", callbackPath != nullptr ? callbackPath : "");
  const bool httpPost = strncasecmp(protocolName.c_str(), "http-post", 9) == 0;
  AddParam(kHttpParamString, httpPost ? "url1" : "url", feedUrl.c_str());
  renewalInterval = kSubscriptionRenewal;
  // A job that was an https hub's before drops that secret here.
  secret.Empty();
  return 0;
}

int CUpdateSubscriptionJob::ConfigureHub(CXmlNode* element, const char* callbackHost, int callbackPort,
                                         const char* callbackPath) {
  ClearParams();
  RemoveHeader("SOAPAction");
  if (SetUrl(element->GetAttribute("href")) != 0) return -2;
  // The topic rides in the callback, so a hub's push names its feed.
  CStrBuf topic(feedUrl);
  // The topic becomes a query value, so an '&' in the feed URL must not end it early. Only this
  // copy is encoded; hub.topic below takes feedUrl as it stands.
  topic.UrlEncode(0);
  CStrBuf callback("http://");
  callback.Append(callbackHost != nullptr ? callbackHost : "");
  if (callbackPort != 80) callback.AppendFormat(":%d", callbackPort);
  callback.Append(callbackPath != nullptr ? callbackPath : "");
  callback.Append("?feedurl=");
  callback.Append(topic);
  bodyKind = kHttpBodyForm;
  AddParam(kHttpParamString, "hub.callback", callback.c_str());
  AddParam(kHttpParamString, "hub.mode", "subscribe");
  AddParam(kHttpParamString, "hub.topic", feedUrl.c_str());
  AddParam(kHttpParamString, "hub.verify", "sync");
  AddParamInt("hub.lease_seconds", kSubscriptionRenewal);
  // Only a hub reached over TLS gets a secret: on a plain connection it
  // would travel in the clear.
  if (tls != 0) {
    // Configuring again keeps the existing secret, so pushes signed with it still match. If none
    // could be made, the subscription is requested without one.
    if (secret.length == 0) MakeSecret(secret);
    if (secret.length > 0) AddParam(kHttpParamString, "hub.secret", secret.c_str());
  } else {
    secret.Empty();
  }
  renewalInterval = kSubscriptionRenewal;
  SetContentType("application/x-www-form-urlencoded");
  return 0;
}

}  // namespace vireloft
