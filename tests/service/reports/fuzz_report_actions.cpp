// The uid parameter of the REPORT actions (an action number byte, then the
// raw query value) over a temporary data folder holding issues of the
// reports "weekly" and "a_b". Files outside the data folder must never be
// read or deleted: a sentinel file beside it must survive every input.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/service/reports/reports_module.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

// Turns each fuzz input into one HTTP request for a reports action and stops the process on a
// forbidden outcome. The first accepted input builds a fixture that later ones share: a scratch
// folder, a module with two reports and the sentinel. Each accepted input then rewrites the
// issues, picks an action from this table and hands it to the module with a request built around
// the remaining bytes.
const char* const kActions[] = {"REPORTLIST", "REPORTGET", "REPORTISSUELIST", "REPORTISSUEGET",
                                "REPORTISSUEDELETE"};

struct Fixture {
  std::string folder;
  std::unique_ptr<vireloft::CReportsModule> module;
  std::string sentinel;
};

void AddReport(vireloft::CReportsModule& module, const std::string& folder, const char* uid) {
  auto report = std::make_unique<vireloft::CReport>();
  report->uid = uid;
  report->name = uid;
  report->dataFolder = folder + "/data/";
  module.List()->reports.push_back(std::move(report));
}

// The folder must match the one AddReport sets. Uid "a_b" with issue "1" gives report_a_b_1.dat,
// so the uid itself holds the separator.
void WriteIssue(const std::string& folder, const char* uid, const char* issue) {
  vireloft::CStrBuf text("plain issue");
  const std::string path = folder + "/data/report_" + uid + "_" + issue + ".dat";
  vireloft::WriteWholeFile(path.c_str(), text.length, text.data, "wb", 1, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 1 || size > 2048) return 0;
  // Runs once per process and is never freed, so module state carries over from one input to the
  // next.
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    f->folder = testing::FuzzScratchFolder("fuzz_report_actions");
    CreateFolderPath((f->folder + "/data").c_str(), 0700);
    f->sentinel = f->folder + "/sentinel.dat";
    CStrBuf text("keep");
    WriteWholeFile(f->sentinel.c_str(), text.length, text.data, "wb", 1, 0);
    f->module = std::make_unique<CReportsModule>();
    f->module->CreateList();
    AddReport(*f->module, f->folder, "weekly");
    AddReport(*f->module, f->folder, "a_b");
    return f;
  }();
  // Written again for each input, because an earlier REPORTISSUEDELETE may have removed them.
  WriteIssue(fixture->folder, "weekly", "4f000000");
  WriteIssue(fixture->folder, "a_b", "1");
  // A first byte of 7 gives 7 % 5 = 2, REPORTISSUELIST. The divisor must follow the table's size.
  const char* action = kActions[data[0] % 5];
  std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bytes that would end the value or the request line become underscores. Percent signs stay, so
  // escapes such as %2F still reach the request.
  for (char& c : value)
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == '&' || c == '#') c = '_';
  const std::string head = "GET /service?action=x&uid=" + value + " HTTP/1.0\r\n\r\n";
  CStrBuf requestText;
  requestText.Assign(int(head.size()), head.data());
  CHttpRequest request;
  std::unique_ptr<CSpoolFile> none;
  request.Init(0, "127.0.0.1", int(head.size()), &requestText, none);
  CSendBuffer reply(256);
  const int result = fixture->module->HandleCommand(action, 0, &request, &reply);
  if (result == 11) __builtin_trap();
  if (access(fixture->sentinel.c_str(), F_OK) != 0) __builtin_trap();
  return 0;
}
