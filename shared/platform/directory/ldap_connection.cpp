/*
 * Runs directory operations through libldap's function table, with one session handle per
 * connection object. Open parses the URL and lets Connect build a configured handle; Bind then
 * starts TLS if a password needs it. Without a handle the operations return LDAP_CONNECT_ERROR, or
 * -1 from WaitUnsolicited. Results go through Finish, which records code and text, except those of
 * WaitUnsolicited. Search copies paged answers into plain strings, while the writing calls lend
 * the caller's strings to libldap for the length of one synchronous call.
 */
#include "shared/platform/directory/ldap_connection.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vireloft::platform {

namespace {

// Shared by the whole process and read by Bind after a failed StartTLS; atomic, so it can be
// switched while other threads bind.
std::atomic<bool> g_loopbackClearBind{true};

constexpr const char* kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

timeval Seconds(int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  return tv;
}

// Array of berval pointers over the values of one change; the strings stay
// owned by the change.
struct ModBuffer {
  std::vector<std::vector<berval>> values;
  std::vector<std::vector<berval*>> valuePointers;
  std::vector<LDAPMod> mods;
  std::vector<LDAPMod*> modPointers;

  // The order matters because libldap gets raw pointers into these vectors: the outer ones get
  // their final size first, and each values[i] is filled completely before addresses into it are
  // taken. A later push_back could move the elements and leave the pointers dangling. Both pointer
  // lists end in null, which is how libldap finds their end.
  explicit ModBuffer(const std::vector<LdapChange>& changes) {
    values.resize(changes.size());
    valuePointers.resize(changes.size());
    mods.resize(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      for (const std::string& v : changes[i].values) {
        values[i].push_back(berval{v.size(), const_cast<char*>(v.data())});
      }
      for (berval& bv : values[i]) valuePointers[i].push_back(&bv);
      valuePointers[i].push_back(nullptr);
      mods[i].mod_op = changes[i].operation | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char*>(changes[i].attribute.c_str());
      // No values means a null list rather than an empty one: a delete then removes the whole
      // attribute, and so does a replace.
      mods[i].mod_bvalues = changes[i].values.empty() ? nullptr : valuePointers[i].data();
    }
    for (LDAPMod& m : mods) modPointers.push_back(&m);
    modPointers.push_back(nullptr);
  }
};

}  // namespace

// The handles exist only where the library was loaded.
void LdapHandleDeleter::operator()(LDAP* ld) const {
  // Unbinding closes the connection and also frees the handle, so nothing may use ld afterwards.
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_unbind_ext_s(ld, nullptr, nullptr);
}
void LdapMessageDeleter::operator()(LDAPMessage* message) const {
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_msgfree(message);
}
void BerElementDeleter::operator()(BerElement* ber) const {
  // The 0 keeps the underlying buffer, which belongs to the message the attributes are read from;
  // freeing it here would release it twice.
  if (const LdapFunctions* ldap = Ldap()) ldap->ber_free(ber, 0);
}
void BerValuesDeleter::operator()(berval** values) const {
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_value_free_len(values);
}
void LdapStringDeleter::operator()(char* text) const {
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_memfree(text);
}
void LdapControlDeleter::operator()(LDAPControl* control) const {
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_control_free(control);
}
void LdapControlsDeleter::operator()(LDAPControl** controls) const {
  if (const LdapFunctions* ldap = Ldap()) ldap->ldap_controls_free(controls);
}

// Compares the whole description, options included, so "cn" does not find "cn;lang-en". The result
// points into this entry and lasts only while its attributes stay unchanged.
const std::vector<std::string>* LdapEntry::Find(const std::string& name) const {
  for (const auto& [attribute, values] : attributes) {
    if (strcasecmp(attribute.c_str(), name.c_str()) == 0) return &values;
  }
  return nullptr;
}

void CLdapConnection::SetLoopbackClearBindAllowed(bool allowed) { g_loopbackClearBind = allowed; }

bool CLdapConnection::IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Must run while ld_ still holds the failed session, since the server's diagnostic is read from
// the handle. After a reset only the general text of the code remains.
int CLdapConnection::Finish(int result) {
  lastResult_ = result;
  lastText_ = LdapResultText(result);
  if (ld_ != nullptr && result != LDAP_SUCCESS) {
    char* diagnostic = nullptr;
    if (ldap_->ldap_get_option(ld_.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
        diagnostic != nullptr) {
      LdapStringPtr owned(diagnostic);
      if (*diagnostic != '\0') {
        lastText_ += ": ";
        lastText_ += diagnostic;
      }
    }
  }
  return result;
}

int CLdapConnection::Open(const std::string& url) {
  // The former session goes first, so a failure below leaves the object closed rather than
  // connected to the old server.
  ld_.reset();
  encrypted_ = false;
  ldap_ = Ldap();
  if (ldap_ == nullptr) return Finish(kLdapLibraryMissing);
  LDAPURLDesc* parsed = nullptr;
  if (ldap_->ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) return Finish(LDAP_PARAM_ERROR);
  secureScheme_ = strcasecmp(parsed->lud_scheme, "ldaps") == 0;
  // Kept for Bind's loopback check; a URL without a host gives "", which does not count as
  // loopback.
  host_ = parsed->lud_host != nullptr ? parsed->lud_host : "";
  ldap_->ldap_free_urldesc(parsed);
  url_ = url;
  return Connect();
}

// Builds a fresh handle from url_ and replaces the current one. Bind calls it a second time when
// StartTLS was refused, so whatever a session needs must be set here and not in Open.
int CLdapConnection::Connect() {
  LDAP* raw = nullptr;
  int rc = ldap_->ldap_initialize(&raw, url_.c_str());
  ld_.reset(raw);
  if (rc != LDAP_SUCCESS) return Finish(rc);
  int version = LDAP_VERSION3;
  int requireCert = LDAP_OPT_X_TLS_DEMAND;
  int minProtocol = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  int newContext = 0;
  timeval network = Seconds(LdapLimits::kNetworkTimeoutSeconds);
  timeval call = Seconds(LdapLimits::kCallTimeoutSeconds);
  const char* caFile = getenv("SSL_CERT_FILE");
  // An empty variable counts as unset.
  if (caFile == nullptr || *caFile == '\0') caFile = kDefaultCaFile;
  LDAP* ld = ld_.get();
  // NEWCTX has to stay last: it builds the TLS context from the certificate and protocol options
  // set before it, and TLS options set later would not reach that context. One refused option
  // drops the handle, so no session runs with part of its settings.
  if (ldap_->ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_TIMEOUT, &call) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &requireCert) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minProtocol) != LDAP_OPT_SUCCESS ||
      ldap_->ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext) != LDAP_OPT_SUCCESS) {
    ld_.reset();
    return Finish(LDAP_LOCAL_ERROR);
  }
  // Set before any traffic: with ldaps the handshake comes with the first request. With ldap it
  // turns false, also on the reconnect from Bind.
  encrypted_ = secureScheme_;
  return Finish(LDAP_SUCCESS);
}

int CLdapConnection::Bind(const std::string& dn, const std::string& password) {
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  // An anonymous or passwordless bind skips StartTLS. Once encrypted_ is set, a later Bind on the
  // same session does not start TLS a second time.
  if (!password.empty() && !encrypted_) {
    int rc = ldap_->ldap_start_tls_s(ld_.get(), nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
      encrypted_ = true;
    } else {
      // The session is unusable after a failed StartTLS: start a new one, in
      // clear only towards this host itself and only when the server refused
      // TLS (a positive result); a certificate that fails verification ends it.
      if (rc <= 0 || !g_loopbackClearBind || !IsLoopbackHost(host_)) {
        Finish(rc);
        ld_.reset();
        return Finish(LDAP_CONNECT_ERROR);
      }
      // The bind below then runs on the new clear session. On failure Connect has already recorded
      // its result.
      int reconnect = Connect();
      if (reconnect != LDAP_SUCCESS) return reconnect;
    }
  }
  berval credentials{password.size(), const_cast<char*>(password.data())};
  // LDAP_SASL_SIMPLE makes this a plain simple bind in spite of the function's name; credentials
  // only borrows the password's bytes for the call.
  int rc = ldap_->ldap_sasl_bind_s(ld_.get(), dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
                                   &credentials, nullptr, nullptr, nullptr);
  return Finish(rc);
}

// Sends one request per page and reads its messages one by one until the result message, whose
// cookie decides whether another page follows. Entries gathered before a failure, timeout or size
// limit stay in the list, so a caller must check the result before treating it as complete.
int CLdapConnection::Search(const std::string& base, int scope, const std::string& filter,
                            const std::vector<std::string>& attributes, std::vector<LdapEntry>* entries,
                            int maxEntries) {
  entries->clear();
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  std::vector<char*> attributeNames;
  for (const std::string& a : attributes) attributeNames.push_back(const_cast<char*>(a.c_str()));
  attributeNames.push_back(nullptr);
  berval* cookie = nullptr;
  // One deadline for the whole search: further pages do not extend it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(LdapLimits::kCallTimeoutSeconds);
  int result = LDAP_SUCCESS;
  bool morePages = true;
  while (morePages) {
    morePages = false;
    LDAPControl* rawPage = nullptr;
    // The first page has a null cookie. The 0 marks the control as not critical, so a server
    // without paging may ignore it and send everything at once.
    int rc = ldap_->ldap_create_page_control(ld_.get(), LdapLimits::kPageSize, cookie, 0, &rawPage);
    // The control carries its own encoded copy of the cookie; freeing it before rc is checked
    // keeps the error return from leaking it.
    ldap_->ber_bvfree(cookie);
    cookie = nullptr;
    if (rc != LDAP_SUCCESS) return Finish(rc);
    LdapControlPtr page(rawPage);
    LDAPControl* serverControls[] = {page.get(), nullptr};
    int messageId = 0;
    timeval limit = Seconds(LdapLimits::kCallTimeoutSeconds);
    // Asking for one entry more than is kept tells a full answer from a cut one. With maxEntries
    // 100 the server may send 101: exactly 100 end normally, while the 101st triggers the size
    // limit below.
    rc = ldap_->ldap_search_ext(ld_.get(), base.c_str(), scope, filter.empty() ? nullptr : filter.c_str(),
                                attributes.empty() ? nullptr : attributeNames.data(), 0, serverControls,
                                nullptr, &limit, maxEntries + 1, &messageId);
    if (rc != LDAP_SUCCESS) return Finish(rc);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Checked before waiting, because a steady stream of messages would otherwise never reach
      // the timeout branch. Less than a millisecond left rounds down to 0 and ends the search.
      if (left.count() <= 0) {
        ldap_->ldap_abandon_ext(ld_.get(), messageId, nullptr, nullptr);
        return Finish(LDAP_TIMEOUT);
      }
      timeval wait{};
      // 14250 ms left becomes 14 s and 250000 µs.
      wait.tv_sec = left.count() / 1000;
      wait.tv_usec = (left.count() % 1000) * 1000;
      LDAPMessage* rawMessage = nullptr;
      int type = ldap_->ldap_result(ld_.get(), messageId, LDAP_MSG_ONE, &wait, &rawMessage);
      LdapMessagePtr message(rawMessage);
      if (type == 0) {
        ldap_->ldap_abandon_ext(ld_.get(), messageId, nullptr, nullptr);
        return Finish(LDAP_TIMEOUT);
      }
      if (type < 0) {
        // Stands when the handle cannot tell its own error code.
        int error = LDAP_SERVER_DOWN;
        ldap_->ldap_get_option(ld_.get(), LDAP_OPT_RESULT_CODE, &error);
        return Finish(error);
      }
      if (type == LDAP_RES_SEARCH_ENTRY) {
        // Counts over all pages, since the list is cleared only at the start.
        if (static_cast<int>(entries->size()) >= maxEntries) {
          ldap_->ldap_abandon_ext(ld_.get(), messageId, nullptr, nullptr);
          return Finish(LDAP_SIZELIMIT_EXCEEDED);
        }
        LdapEntry entry;
        LdapStringPtr dn(ldap_->ldap_get_dn(ld_.get(), message.get()));
        if (dn != nullptr) entry.dn = dn.get();
        BerElement* rawBer = nullptr;
        // rawBer holds the position between the two calls, so it is freed only after the loop.
        // Each name is released when the next one replaces it.
        for (LdapStringPtr name(ldap_->ldap_first_attribute(ld_.get(), message.get(), &rawBer));
             name != nullptr; name.reset(ldap_->ldap_next_attribute(ld_.get(), message.get(), rawBer))) {
          BerValuesPtr values(ldap_->ldap_get_values_len(ld_.get(), message.get(), name.get()));
          std::vector<std::string> texts;
          for (berval** v = values.get(); v != nullptr && *v != nullptr; ++v) {
            // The attribute is still listed when its values are dropped, so Find may return an
            // empty vector instead of null.
            if ((*v)->bv_len > static_cast<ber_len_t>(LdapLimits::kMaxValueBytes)) continue;
            // Built with the length, so binary values with NUL bytes stay whole.
            texts.emplace_back((*v)->bv_val, (*v)->bv_len);
          }
          entry.attributes.emplace_back(name.get(), std::move(texts));
        }
        BerElementPtr ber(rawBer);
        entries->push_back(std::move(entry));
        continue;
      }
      if (type == LDAP_RES_SEARCH_REFERENCE) continue;  // referrals are not followed
      if (type != LDAP_RES_SEARCH_RESULT) continue;
      LDAPControl** rawControls = nullptr;
      // The last 0 leaves the message to its owner above; 1 would free it twice.
      int parsed = ldap_->ldap_parse_result(ld_.get(), message.get(), &result, nullptr, nullptr, nullptr,
                                            &rawControls, 0);
      LdapControlsPtr controls(rawControls);
      if (parsed != LDAP_SUCCESS) return Finish(parsed);
      if (result == LDAP_SUCCESS && controls != nullptr) {
        LDAPControl* response = ldap_->ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls.get(), nullptr);
        if (response != nullptr) {
          ber_int_t estimate = 0;
          berval next{};
          if (ldap_->ldap_parse_pageresponse_control(ld_.get(), response, &estimate, &next) == LDAP_SUCCESS &&
              next.bv_len > 0) {
            // An empty cookie marks the last page. A filled one is copied because next is released
            // just below.
            cookie = ldap_->ber_bvdup(&next);
            morePages = true;
          }
          ldap_->ber_memfree(next.bv_val);
        }
      }
      break;
    }
  }
  if (result == LDAP_REFERRAL) result = LDAP_SUCCESS;  // what this server holds is the answer
  return Finish(result);
}

int CLdapConnection::Modify(const std::string& dn, const std::vector<LdapChange>& changes) {
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  // Holds pointers into the caller's changes, so both must outlive the call; the synchronous form
  // ensures that.
  ModBuffer buffer(changes);
  return Finish(ldap_->ldap_modify_ext_s(ld_.get(), dn.c_str(), buffer.modPointers.data(), nullptr, nullptr));
}

int CLdapConnection::Add(const std::string& dn, const std::vector<LdapChange>& attributes) {
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  // An add ignores the kind of operation, so the default LDAP_MOD_REPLACE in each change does no
  // harm.
  ModBuffer buffer(attributes);
  return Finish(ldap_->ldap_add_ext_s(ld_.get(), dn.c_str(), buffer.modPointers.data(), nullptr, nullptr));
}

int CLdapConnection::Delete(const std::string& dn) {
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  return Finish(ldap_->ldap_delete_ext_s(ld_.get(), dn.c_str(), nullptr, nullptr));
}

int CLdapConnection::SetPassword(const std::string& userDn, const std::string& newPassword) {
  if (ld_ == nullptr) return Finish(LDAP_CONNECT_ERROR);
  berval user{userDn.size(), const_cast<char*>(userDn.data())};
  berval password{newPassword.size(), const_cast<char*>(newPassword.data())};
  berval generated{};
  // No old password is sent, so the change depends on the rights of the identity bound to this
  // session. A password generated by the server is freed and not passed on.
  int rc = ldap_->ldap_passwd_s(ld_.get(), &user, nullptr, &password, &generated, nullptr, nullptr);
  ldap_->ber_memfree(generated.bv_val);
  return Finish(rc);
}

// Bypasses Finish, so LastResult and LastText keep the values of the previous operation. A wait of
// 1500 ms becomes 1 s and 500000 µs.
int CLdapConnection::WaitUnsolicited(int milliseconds) {
  if (ld_ == nullptr) return -1;
  timeval wait{};
  wait.tv_sec = milliseconds / 1000;
  wait.tv_usec = (milliseconds % 1000) * 1000;
  LDAPMessage* raw = nullptr;
  const int type = ldap_->ldap_result(ld_.get(), 0, LDAP_MSG_ALL, &wait, &raw);
  if (type < 0) return -1;
  if (type == LDAP_RES_BIND && raw != nullptr) {
    int result = LDAP_SUCCESS;
    // Frees the message.
    if (ldap_->ldap_parse_result(ld_.get(), raw, &result, nullptr, nullptr, nullptr, nullptr, 1) !=
        LDAP_SUCCESS) {
      return -1;
    }
    return result;
  }
  // Also reached on a timeout, when raw is null, which ldap_msgfree accepts.
  ldap_->ldap_msgfree(raw);
  return 0;
}

}  // namespace vireloft::platform
