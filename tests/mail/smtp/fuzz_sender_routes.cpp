// Fuzz target for the sender-route file: every line parsed, each route filed
// in a table and a plain address found again. Fields never hold a separator,
// a route has an address and a host, and its authentication is one of the
// three types, with a user whenever it is not none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/mail/smtp/delivery_group.h"
#include "shared/mail/smtp/smtp_sender.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool HasSeparator(const char* text) { return text != nullptr && std::strpbrk(text, ",\t\r\n") != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CSenderRouteTable table;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // a NUL ends the line as it would in the file's text
    std::unique_ptr<CSenderRoute> route = CSenderRoute::Parse(text.substr(start, end - start).c_str());
    start = end + 1;
    if (route == nullptr) continue;
    Require(route->Address() != nullptr && *route->Address() != '\0');
    Require(!route->host.IsEmpty());
    Require(!HasSeparator(route->Address()) && !HasSeparator(route->host.c_str()) &&
            !HasSeparator(route->user.c_str()) && !HasSeparator(route->password.c_str()));
    Require(route->authType == kSmtpAuthNone || route->authType == kSmtpAuthPlain ||
            route->authType == kSmtpAuthLogin);
    Require(route->authType == kSmtpAuthNone || !route->user.IsEmpty());
    const std::string address = route->Address();
    table.Add(route.release());
    // plain addresses are found again; patterns follow the matcher's own rules
    if (address.find_first_of("*?") == std::string::npos)
      Require(table.FindRoute(address.c_str()) != nullptr);
  }
  return 0;
}
