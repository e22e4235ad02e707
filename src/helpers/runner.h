// Starting outside commands (a program and its arguments, no shell between),
// and the program's own failure report.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace torbelk {

// A path to hand to a command as an operand: one that begins with "-" is
// given as "./-..." so that no command can read it as an option.
std::string as_operand(const std::string& path);

// What a started command may still do.
enum class Rights {
  kAll,       // the scaler: it writes its output
  kReadOnly,  // a measuring command: reads and starts programs, writes nothing, no sockets
};

// A child's standard input, output and error; -1 keeps the program's own.
struct ChildStreams {
  int in = -1, out = -1, err = -1;
};

// How a start went.
struct Started {
  pid_t pid = -1;  // the running command, when it started
  int error = 0;   // the errno that kept it from starting, else 0
  // The process was made, but its program could not be run in it (missing,
  // not executable): the command's own matter, as a shell's "not found" is,
  // not a failure of this program.
  bool program_not_run = false;
};

// Starts a program with exactly these arguments, no shell between (a name
// without "/" is looked up on PATH), with extra_env ("NAME=value") on top of
// the program's environment and the given rights, without waiting for it.
// The child gets no descriptor but its three standard ones. Every command
// the program runs starts here.
Started start_program(const std::vector<std::string>& argv, const ChildStreams& streams,
                      const std::vector<std::string>& extra_env, Rights rights);

// The command as the program's messages name it: the program and its
// arguments, separated by spaces, as they were given.
std::string command_words(const std::vector<std::string>& argv);

// The failure line: flushes standard output and writes "Runtime error: ",
// what could not be done, ": " and the cause as one line to standard error.
void report_failure(const std::string& what, const std::string& cause);
// The failure line with the error's text as the cause, then the end of the
// program with the error number as its status: the one failure the program
// cannot go on from (no process, pipe or memory to be had), which ends it at
// once wherever it stands.
[[noreturn]] void fail(const std::string& what, int error);
// The failure line for a command that could not be run for want of a
// process, a pipe or memory: "cannot run "PROGRAM ARGUMENTS"", with the
// system error `system_error` where the error's text takes one.
[[noreturn]] void fail_command(const std::vector<std::string>& argv, int error, int system_error);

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
std::string error_text(int error);

}  // namespace torbelk
