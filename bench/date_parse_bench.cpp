// ParseDate over a mix of feed date forms (bench/date_forms.txt); compare
// with bench/date_parse_bench.py, Python's email.utils on the same list.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/base/time/date_parse.h"

namespace {

std::vector<std::string> LoadForms() {
  std::string path = __FILE__;
  // The list is looked up beside this source file by its compiled-in path. Without a slash
  // find_last_of gives npos, and npos + 1 wraps to 0, leaving the bare file name.
  path = path.substr(0, path.find_last_of('/') + 1) + "date_forms.txt";
  std::vector<std::string> forms;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) forms.push_back(line);
  }
  return forms;
}

void BM_ParseDate(benchmark::State& state) {
  const std::vector<std::string> forms = LoadForms();
  if (forms.empty()) {
    state.SkipWithError("date_forms.txt not found");
    return;
  }
  // Summing the results and handing the sum to DoNotOptimize keeps the parses from being optimized
  // away.
  int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& form : forms) {
      int zone = 0;
      sum += vireloft::ParseDate(form.c_str(), &zone);
    }
  }
  benchmark::DoNotOptimize(sum);
  // Items are single dates, not passes over the list.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(forms.size()));
}
BENCHMARK(BM_ParseDate);

}  // namespace
