// The overwrite rule's cost for a large drop: N pictures in one folder, each
// looked up as Convert looks it up (the picture, its output name, the output
// folder once), and the rule alone over the looked-up pictures.
// Usage: collision_bench [N] [RUNS]; prints one line per figure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/batch.h"

using namespace torbelk;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string dir = (std::filesystem::temp_directory_path() / "collision-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::vector<std::string> inputs, outputs;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = dir + "/IMG_" + std::to_string(i);
    std::FILE* f = std::fopen((name + ".JPG").c_str(), "w");
    if (f == nullptr) return 1;
    std::fclose(f);
    inputs.emplace_back(name + ".JPG");
    outputs.emplace_back(name + "_1920x1440.jpg");
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> whole, rule;
  for (int run = 0; run < runs; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<OutputCheck> checks;
    checks.reserve(n);
    FolderCases folders;
    for (size_t i = 0; i < n; ++i) checks.push_back(output_check(inputs[i], outputs[i], &folders));
    auto t1 = std::chrono::steady_clock::now();
    auto decisions = pass_overs(checks);
    auto t2 = std::chrono::steady_clock::now();
    whole.push_back(std::chrono::duration<double>(t2 - t0).count());
    rule.push_back(std::chrono::duration<double>(t2 - t1).count());
    if (decisions.size() != n) return 1;
  }
  std::printf("pictures %zu\nlookups_and_rule_s %.4f\nrule_alone_s %.4f\n", n, median(whole),
              median(rule));
  std::filesystem::remove_all(dir);
  return 0;
}
