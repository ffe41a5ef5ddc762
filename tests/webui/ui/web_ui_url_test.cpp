#include "shared/webui/ui/web_ui_url.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/resolve/host_resolver.h"

namespace vireloft {
namespace {

struct UrlCase {
  const char* configured;
  int mode;
  const char* virtualDirectory;
  long port;
  const char* ownName;  // the resolver's public name; null: no resolver
  const char* expected;
};

TEST(WebUiModuleUrl, ResolvesAsConfiguredAndDerived) {
  const UrlCase cases[] = {
      // Backslash scheme in capitals, backslashes in the path.
      {"HTTP:\\\\admin.example.org\\web\\", 0, "", 80, nullptr, "http://admin.example.org/web"},
      {"HTTPS:\\\\admin.example.org:8443\\", 0, "", 80, nullptr, "https://admin.example.org:8443"},
      // A bare host and port get a scheme.
      {"admin.example.org:8080", 0, "", 80, nullptr, "http://admin.example.org:8080"},
      // No URL: the public name with the port in mode 0, without it in mode 1.
      {"", 0, "", 8080, "pub.example.org", "http://pub.example.org:8080"},
      {"", 0, "", 80, "pub.example.org", "http://pub.example.org"},
      {"", 1, "quorvant", 8080, "pub.example.org", "http://pub.example.org/quorvant/?"},
      {"", 2, "/quorvant", 8080, "pub.example.org", "http://pub.example.org/quorvant/?"},
      // An IIS URL that holds the name already gets only the closing "/?".
      {"http://h.example.org/quorvant", 1, "quorvant", 80, nullptr, "http://h.example.org/quorvant/?"},
      {"http://h.example.org/quorvant/", 1, "quorvant", 80, nullptr, "http://h.example.org/quorvant/?"},
      {"http://h.example.org/quorvant/?", 1, "quorvant", 80, nullptr, "http://h.example.org/quorvant/?"},
      {"http://h.example.org/", 1, "quorvant", 80, nullptr, "http://h.example.org/quorvant/?"},
      // Mode 1 without a name: only the trailing slash goes.
      {"http://h.example.org/", 1, "", 80, nullptr, "http://h.example.org"},
      // No URL and no resolver: nothing to go by.
      {"", 0, "", 8080, nullptr, ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " mode " + std::to_string(c.mode));
    CHostResolver resolver(1);
    resolver.ownHostName.Set(c.ownName != nullptr ? c.ownName : "");
    WebUiUrlInputs inputs;
    inputs.configured = c.configured;
    inputs.mode = c.mode;
    inputs.virtualDirectory = c.virtualDirectory;
    inputs.port = c.port;
    inputs.resolver = c.ownName != nullptr ? &resolver : nullptr;
    CStrBuf url;
    ResolveWebUiUrl(inputs, nullptr, url);
    EXPECT_STREQ(url.c_str(), c.expected);
  }
}

TEST(WebUiModuleUrl, WithoutPublicNameUsesListenerHost) {
  CHostResolver resolver(1);
  WebUiUrlInputs inputs;
  inputs.port = 8080;
  inputs.listenerHost = "127.0.0.1";
  inputs.resolver = &resolver;
  CStrBuf url;
  ResolveWebUiUrl(inputs, nullptr, url);
  EXPECT_STREQ(url.c_str(), "http://127.0.0.1:8080");
  inputs.mode = 1;
  inputs.virtualDirectory = "vd";
  ResolveWebUiUrl(inputs, nullptr, url);
  EXPECT_STREQ(url.c_str(), "http://127.0.0.1/vd/?");
}

}  // namespace
}  // namespace vireloft
