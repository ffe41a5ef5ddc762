// LDAP log-in speed: CLdapDirectory::Authenticate calls per second against
// a private slapd on 127.0.0.1 (the test tree, plain LDAP to loopback), and
// the same simple binds through Python's ldap3 (bench/ldap_auth_bench.py,
// run with /usr/bin/python3) for the ratio. Each Authenticate opens a new
// connection and waits up to 100 ms for unsolicited messages after the
// bind, so that wait sets our rate (at most about ten per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#define VIRELOFT_FIXTURES VIRELOFT_SOURCE_DIR "/tests/fixtures"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/ldap_directory.h"
#include "tests/service/directory/slapd_server.h"

namespace {

using namespace vireloft;  // NOLINT

constexpr const char* kAliceDn = "cn=Alice Archer,ou=people,dc=example,dc=test";
constexpr const char* kAlicePassword = "alice-pw-1";

testing::SlapdServer& Server() {
  static testing::SlapdServer server("", false, "login.ldif");
  return server;
}

void BM_Authenticate(benchmark::State& state) {
  if (!Server().ready()) {
    state.SkipWithError("slapd did not start");
    return;
  }
  for (auto _ : state) {
    CLdapDirectory directory;
    CStrBuf error;
    if (directory.Authenticate("127.0.0.1", Server().port(), kAliceDn, kAlicePassword, error) != 0) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonLdap3Binds(benchmark::State& state) {
  if (!Server().ready()) {
    state.SkipWithError("slapd did not start");
    return;
  }
  const std::string command = std::string("/usr/bin/python3 ") + VIRELOFT_BENCH_DIR + "/ldap_auth_bench.py " +
                              std::to_string(Server().port()) + " 200";
  double rate = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &rate) != 1) {
      if (pipe != nullptr) pclose(pipe);
      state.SkipWithError("python3-ldap3 run failed");
      return;
    }
    pclose(pipe);
  }
  state.counters["binds_per_second"] = rate;
}
BENCHMARK(BM_PythonLdap3Binds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
