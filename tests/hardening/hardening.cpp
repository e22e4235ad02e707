#include "hardening.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace hardening {

void recording_wrapper(const std::string& dir, const std::string& name, const std::string& real) {
  const std::string log = dir + "/" + name + ".log";
  // One printf, so one write: commands run side by side do not interleave.
  testing_support::write_script(
      dir + "/" + name, "printf '%s\\0' $# \"$@\" >> '" + log + "'\nexec '" + real + "' \"$@\"\n");
}

std::vector<std::vector<std::string>> recorded_runs(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  if (!std::filesystem::exists(log)) return runs;
  const std::string bytes = testing_support::read_file(log);
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1) {
    fields.push_back(bytes.substr(at, nul - at));
  }
  for (size_t i = 0; i < fields.size();) {
    const size_t count = std::stoul(fields[i++]);
    std::vector<std::string> run(
        fields.begin() + static_cast<long>(i),
        fields.begin() + static_cast<long>(std::min(i + count, fields.size())));
    i += count;
    runs.push_back(std::move(run));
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
