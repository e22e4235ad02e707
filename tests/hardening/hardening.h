// Helpers shared by the hardening tests: recording wrappers around the real
// commands, and the files a run leaves in a folder.
#pragma once

#include <string>
#include <vector>

namespace hardening {

// Writes an executable DIR/NAME that records its arguments on its standard
// error (the measuring commands may not write files) and then runs `real` with
// them (exec, so the process stays the same). A record holds the name, the
// argument count and each argument, each ended by a zero byte, so any byte of
// a name survives.
void recording_wrapper(const std::string& dir, const std::string& name, const std::string& real);

// The runs of NAME recorded by recording_wrapper() in a run's standard error,
// each a list of its arguments.
std::vector<std::vector<std::string>> recorded_runs(const std::string& err,
                                                    const std::string& name);

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir);

// A readable form of a byte string for failure messages (C escapes).
std::string shown(const std::string& bytes);

// Runs a command under /usr/bin/time and returns its peak resident memory in KiB
// (-1 when it could not be measured); the command's result goes to *status, *err.
long peak_kib(const std::vector<std::string>& argv, int* status, std::string* err);

}  // namespace hardening
