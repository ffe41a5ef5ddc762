/*
 * Works out the address under which the web interface is reached. A configured URL is normalised
 * and wins; otherwise one is put together from the machine's name and port. The result then either
 * gains the virtual directory and a closing "/?", or loses one trailing slash.
 */
#include "shared/webui/ui/web_ui_url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/log/log_file.h"
#include "shared/net/http/sync_client.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"

namespace vireloft {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Every occurrence of from (any case) becomes to.
void ReplaceNoCase(std::string& text, const char* from, const char* to) {
  // The text from must not be empty, or the loop would never end. Skipping past each replacement
  // keeps inserted text from being matched again.
  const size_t n = strlen(from);
  for (size_t at = 0; at + n <= text.size();) {
    if (strncasecmp(text.c_str() + at, from, n) == 0) {
      text.replace(at, n, to);
      at += strlen(to);
    } else {
      ++at;
    }
  }
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

std::string ConfiguredUrl(const char* configured) {
  std::string url = configured;
  ReplaceNoCase(url, "http:\\\\", "http://");
  ReplaceNoCase(url, "https:\\\\", "https://");
  for (char& c : url)
    if (c == '\\') c = '/';
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) url.insert(0, "http://");
  return url;
}

std::string AutomaticUrl(const WebUiUrlInputs& inputs) {
  CStrBuf own;
  inputs.resolver->GetOwnHostName(own);
  if (!own.IsEmpty()) {
    std::string url = std::string("http://") + own.c_str();
    if (inputs.port != 0 && inputs.port != 80 && inputs.mode == 0) url += ":" + std::to_string(inputs.port);
    return url;
  }
  std::string url = "http://";
  if (inputs.listenerHost != nullptr && *inputs.listenerHost != '\0') {
    url += inputs.listenerHost;
  } else {
    char* local = nullptr;
    if (GetLocalHostName(&local) == 0 && local != nullptr && *local != '\0') {
      url += local;
    } else {
      // Stands in for the host when no name can be found.
      url += "?";
    }
    free(local);
  }
  if (inputs.port != 80 && inputs.mode == 0) url += ":" + std::to_string(inputs.port);
  return url;
}

void AppendVirtualDirectory(std::string& url, const char* name) {
  CStrBuf host;
  CStrBuf path;
  SplitHttpUrl(url.c_str(), host, path);  // answers whether it is https
  if (path.IsEmpty()) path.Set("/");
  if (strstr(path.c_str(), name) == nullptr) {
    if (EndsWith(url, "/")) {
      url += name[0] == '/' ? name + 1 : name;
    } else {
      if (name[0] != '/') url += "/";
      url += name;
    }
  }
  // Without this return, a finished URL would end in "/?/?".
  if (EndsWith(url, "/?")) return;
  if (!EndsWith(url, "/")) url += "/";
  if (!EndsWith(url, "?")) url += "?";
}

}  // namespace

void ResolveWebUiUrl(const WebUiUrlInputs& inputs, CLogFile* log, CStrBuf& url) {
  std::string text;
  if (inputs.configured != nullptr && *inputs.configured != '\0') {
    text = ConfiguredUrl(inputs.configured);
    if (log != nullptr) log->LogF(kLogMessage, kLogDebug, "URL configured as '%s'", text.c_str());
  } else if (inputs.resolver != nullptr) {
    text = AutomaticUrl(inputs);
    if (log != nullptr)
      log->LogF(kLogWarning, kLogFull, "No URL configured, URL auto-set to '%s'", text.c_str());
  }
  // With neither a configured URL nor a resolver, the text is still empty here.
  const char* name = inputs.virtualDirectory != nullptr ? inputs.virtualDirectory : "";
  if ((inputs.mode == 1 || inputs.mode == 2) && *name != '\0') {
    AppendVirtualDirectory(text, name);
  } else if (EndsWith(text, "/")) {
    text.pop_back();
  }
  url.Set(text.c_str());
  if (log != nullptr) log->LogF(kLogMessage, kLogFull, "URL set to '%s'", text.c_str());
}

}  // namespace vireloft
