// The command line: morvex -i IN -o OUT W H [Q]
#pragma once

#include <string>
#include <vector>

#include "pipeline.h"

namespace morvex {

struct Command {
  enum Kind { kRun, kHelp, kVersion } kind = kRun;
  std::string in, out;
  Job job;
};

// Checks everything that can be checked without touching a file; throws a usage Error.
Command parse_command(const std::vector<std::string>& args);

std::string help_text();

}  // namespace morvex
