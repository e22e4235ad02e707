// The command line: morvex -i IN -o OUT W H [Q], or morvex --size IN...
#pragma once

#include <string>
#include <vector>

#include "pipeline.h"

namespace morvex {

struct Command {
  // kUnmeasured: W or H is 0; `refusal` says why that is refused, unless IN is no
  // picture, which is then the cause to report.
  enum Kind { kRun, kHelp, kVersion, kSize, kUsage, kUnmeasured } kind = kRun;
  std::string in, out;
  std::vector<std::string> ins;  // kSize: every IN, in order
  Job job;
  std::string refusal;
};

// Checks everything that can be checked without touching a file; throws a usage Error.
// No arguments at all give kUsage: the caller prints usage_text() and fails.
// A W or H of 0 gives kUnmeasured, once everything else has been checked.
Command parse_command(const std::vector<std::string>& args);

// The largest side `type` holds: a size beyond it is refused before anything is read,
// rather than failing inside the encoder half way through the output.
uint32_t max_side(FileType type);

// The line `--size` prints for an IN it cannot measure: "error: " and the cause,
// on one line, never two numbers.
std::string unmeasured_line(const std::string& reason);

std::string help_text();
std::string usage_text();

}  // namespace morvex
