// Running outside commands, and the program's own failure report.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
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

// What a started command may still do.
enum class Rights {
  kAll,       // the scaler: it writes its output
  kReadOnly,  // a measuring command: reads and starts programs, writes nothing, no sockets
};

// A child's standard input, output and error; -1 keeps the program's own.
struct ChildStreams {
  int in = -1, out = -1, err = -1;
};

// Starts a command line with /bin/sh -c, without waiting for it, without
// the right to write files or open sockets. Every shell command the
// program runs starts here. Returns 0, or the errno that kept it from
// starting.
int start_command_line(const Text& command_line, const ChildStreams& streams, pid_t* pid);

// Starts a program with exactly these arguments, no shell between (a bare
// name is looked up on PATH), with extra_env ("NAME=value") on top of the
// program's environment and the given rights, without waiting for it.
// Returns 0 or an errno.
int start_program(const std::vector<std::string>& argv, const ChildStreams& streams,
                  const std::vector<std::string>& extra_env, Rights rights, pid_t* pid);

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
// The same line with the cause given: "Runtime error: WHAT: CAUSE", ending with `status`.
[[noreturn]] void fail_because(const std::string& what, const std::string& cause, int status);
// The failure line for a shell command line that could not be run.
[[noreturn]] void fail_command(const Text& command_line, int error);

// The morvex beside the given executable, when that is a program, else "".
std::string morvex_beside(const std::string& executable);
// The morvex to run: the one beside this program's own executable when
// there is one (a build folder, an installed tree), otherwise "morvex",
// looked up on PATH.
std::string morvex_program();

// Error numbers and their texts.
inline constexpr int kErrMemory = 6;  // "Unable to claim memory."
inline constexpr int kErrFork = 29;   // "Unable to fork process: " + system error
inline constexpr int kErrPipe = 30;   // "Cannot read from pipe: " + system error
Text error_text(int error);

}  // namespace torbelk
