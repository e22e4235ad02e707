#include "hardening.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace hardening {

void recording_wrapper(const std::string& dir, const std::string& name, const std::string& real) {
  // One printf, so one write: commands run side by side do not interleave.
  testing_support::write_script(dir + "/" + name, "rs=$(printf '\\036')\nprintf '%s\\0' \"${rs}" +
                                                      name + "\" $# \"$@\" >&2\nexec '" + real +
                                                      "' \"$@\"\n");
}

std::vector<std::vector<std::string>> recorded_runs(const std::string& err,
                                                    const std::string& name) {
  std::vector<std::vector<std::string>> runs;
  // Each record: RS, the command's name, the count and each argument, all ending in NUL.
  // Read from the start, one record after another, so a record marker inside an argument
  // is never taken for one.
  auto field = [&](size_t& at) {
    const size_t nul = err.find('\0', at);
    if (nul == std::string::npos) {
      at = err.size();
      return std::string();
    }
    std::string f = err.substr(at, nul - at);
    at = nul + 1;
    return f;
  };
  for (size_t at = err.find('\036'); at != std::string::npos && at < err.size();
       at = err.find('\036', at)) {
    ++at;
    const std::string who = field(at);
    const size_t count = std::stoul(field(at));
    std::vector<std::string> run;
    for (size_t i = 0; i < count; ++i) run.push_back(field(at));
    if (who == name) runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

long peak_kib(const std::vector<std::string>& argv, int* status, std::string* err) {
  testing_support::TempDir d;
  std::vector<std::string> cmd = {"/usr/bin/time", "-f", "%M", "-o", d / "peak"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  testing_support::RunResult r = testing_support::run(cmd);
  // time(1) reports a command ended by a signal with its own status; the
  // signal itself shows in the first line of its output file.
  *status = r.status;
  *err = r.err;
  const std::string report = testing_support::read_file(d / "peak");
  if (size_t at = report.find("Command terminated by signal "); at != std::string::npos) {
    *status = 128 + std::atoi(report.c_str() + at + 28);
  }
  const size_t last = report.find_last_of("0123456789");
  if (last == std::string::npos) return -1;
  const size_t first = report.find_last_not_of("0123456789", last);
  return std::stol(report.substr(first == std::string::npos ? 0 : first + 1, last - first));
}

}  // namespace hardening
