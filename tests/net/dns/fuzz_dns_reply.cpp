// Reads arbitrary bytes as a DNS reply through every reader of the
// resolver: answers of every kind, name servers, MX referrals and the TXT
// path. A reader may refuse the bytes but never read outside them.
#include <cstdint>
#include <string>
#include <vector>

#include "shared/net/dns/dns_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 65535) return 0;
  // A copy of exactly the input's size, so ASan sees any read past it.
  std::vector<uint8_t> reply(data, data + size);
  const int length = int(reply.size());
  std::string text;
  int ttl = 0;
  for (int kind = kDnsKindMx; kind <= kDnsKindTxt; ++kind) {
    int rc = CDnsResolver::ParseAnswers(kind, reply.data(), length, text, &ttl);
    if (rc > 0 || rc < kDnsNameError) __builtin_trap();
  }
  int answered = 0;
  std::string lines;
  CDnsResolver::ParseNsRecords(reply.data(), length, "example.test.", lines, &answered, &ttl);
  std::vector<std::string> servers;
  CDnsResolver::ParseMxReferral(reply.data(), length, "example.test", text, &ttl, servers);
  ReadTxtReply(reply.data(), length, text);
  if (length >= 12) {
    std::string name;
    CDnsResolver::ReadName(reply.data(), length, 12, name);
    if (name.size() > 255) __builtin_trap();
  }
  return 0;
}
