// Running outside commands, and the program's own failure report.
#pragma once

#include <optional>
#include <vector>

#include "helpers/text.h"

namespace torbelk {

// Status of the last command run: its exit code, or for the scaler the whole
// wait status when it was ended by a signal. Nothing reads it back.
extern int RETVAL;

// Runs a command line through /bin/sh and returns all that it wrote to its
// standard output (never absent). Its standard input is an empty pipe; its
// standard error is the program's own. A pipe or process that cannot be
// made, or an unreadable pipe, ends the program with a failure report.
Text exec(const Text& command_line);

// One shell word that the shell takes literally: the value in single quotes,
// each single quote inside written as '\''.
Text shell_quote(const Text& value);

// A path to hand to a command as an operand: one that begins with "-" is
// given as "./-..." so that no command can read it as an option.
Text as_operand(const Text& path);

// Runs a program found on PATH with exactly these arguments, no shell between,
// with the program's own standard streams, waits for it and sets RETVAL.
// Returns false, with errno set, when it could not be started.
bool run_program(const std::vector<Text>& argv);

// Runs a program (found on PATH, unless its name holds a "/") with exactly
// these arguments, no shell between, and returns all that it wrote to its
// standard output. Its standard input is an empty pipe; its standard error is
// the program's own. Nothing when it could not be started or did not end
// with status 0.
std::optional<Text> capture_program(const std::vector<Text>& argv);

// The failure line: flushes standard output, writes "Runtime error: ",
// what could not be done, ": " and the error's text as one line to standard
// error, and ends the program with the error number as its status.
[[noreturn]] void fail(const std::string& what, int error);

// Error numbers and their texts.
inline constexpr int kErrMemory = 6;  // "Unable to claim memory."
inline constexpr int kErrFork = 29;   // "Unable to fork process: " + system error
inline constexpr int kErrPipe = 30;   // "Cannot read from pipe: " + system error
Text error_text(int error);

}  // namespace torbelk
