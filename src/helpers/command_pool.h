// Several outside commands at once, their results handed back in order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/runner.h"
#include "helpers/text.h"

typedef struct _GMainContext GMainContext;

namespace torbelk {

// What one command did.
struct CommandResult {
  std::string out;      // all it wrote to its standard output
  std::string err;      // all it wrote to its standard error, when captured
  int wait_status = 0;  // as waitpid gives it
  int start_error = 0;  // the errno that kept it from starting, else 0
  // With start_error: the process was made but its program could not be run
  // in it (missing, not executable), the command's own matter.
  bool program_not_run = false;
  int read_error = 0;      // the errno of a failed read of its output, else 0
  bool skipped = false;    // there was nothing to run for it
  bool stopped = false;    // it was still running when the pool was stopped
  bool timed_out = false;  // it ran past its time limit and was killed
  // With Command::keep_bytes: how many bytes of each stream were left out,
  // and where in `out` or `err` (between its start and its end kept).
  uint64_t out_cut = 0, err_cut = 0;
  size_t out_cut_at = 0, err_cut_at = 0;
  // What it wrote to its standard output before anything was left out: the
  // part a reader that parses the output may trust to be in one piece.
  std::string_view out_start() const {
    return out_cut == 0 ? std::string_view(out) : std::string_view(out).substr(0, out_cut_at);
  }
};

// The most kept of each stream of a command, unless its Command says
// otherwise: a command that writes without end must not fill the memory.
inline constexpr size_t kKeptCommandOutput = 1 << 20;

// What to run for one entry of the pool: a program and its arguments, no
// shell between; none at all when there is nothing to run for it.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" on top of ours
  bool capture_err = false;      // else it writes to our standard error
  // At most this many bytes kept of each stream captured (0: all): its
  // start and its last few KiB (where a command says what went wrong); what
  // lies between is read and counted, not kept.
  size_t keep_bytes = kKeptCommandOutput;
  // What it may do: unless told otherwise, a command only reads and measures.
  Rights rights = Rights::kReadOnly;
  // Killed (SIGKILL) when still running this long after it started, and its
  // output no longer read then even when a process it left behind holds it
  // open; 0: no limit.
  unsigned time_limit_ms = 0;
};

// Runs `count` commands, at most `parallel` at a time (and no more than
// 4 × parallel past the first one not handed back), starting them in
// index order, on a GLib main context (the default one when none is given),
// so the event loop keeps running while they do. Each command's standard
// input is empty. The results are handed back strictly in index order, each
// as soon as its command and every one before it have ended.
// How long a stopped command has after SIGTERM before it gets SIGKILL.
inline constexpr unsigned kStopGraceMs = 400;

class CommandPool {
 public:
  struct Hooks {
    // The command for `index`, asked just before it starts. `sharing` is
    // how many commands may run side by side from now on: the lesser of
    // `parallel` and the commands not yet ended, this one included.
    std::function<Command(size_t index, size_t sharing)> command_for;
    // Optional: asked when an entry's command has ended (in any order); a
    // command returned runs next for the same entry, in the same place,
    // and its result is the one handed back.
    std::function<std::optional<Command>(size_t index, CommandResult& result)> follow_up;
    // Called once per started entry, in index order.
    std::function<void(size_t index, CommandResult& result)> done;
    // Called once, after the last result (also after stop()).
    std::function<void()> all_done;
    // Optional: whether the entry `index` can start now. One that cannot
    // holds back every later one until poke() is called.
    std::function<bool(size_t index)> ready;
  };

  CommandPool(size_t count, size_t parallel, Hooks hooks, GMainContext* context = nullptr);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  void start();
  // Starts what has become ready since (see Hooks::ready).
  void poke();
  // Sends SIGTERM to every running command and starts no more; one that is
  // still running `kill_after_ms` later gets SIGKILL. The output of one that
  // has ended, held open by a process it left behind, is no longer read; its
  // result is handed back as it ended (not as stopped). The results of the
  // commands that were started are still handed back, in order.
  void stop(unsigned kill_after_ms = kStopGraceMs);
  // Iterates the context until all_done has been called.
  void run_until_done();

  bool started(size_t index) const;
  size_t finished_count() const;
  bool all_done() const;

  struct Child;

 private:
  void pump();
  void start_one(size_t index);
  void launch(Child* child, const Command& command);
  void child_event(Child* child);

  size_t count_, parallel_;
  Hooks hooks_;
  GMainContext* context_;
  std::vector<std::unique_ptr<Child>> children_;  // by index, while not handed back
  size_t next_start_ = 0, next_release_ = 0, running_ = 0, finished_ = 0;
  bool stopping_ = false, all_done_ = false, pumping_ = false;
  unsigned kill_source_ = 0;
  std::vector<Child*> running_children() const;
};

// Runs one command on a private main context and waits for it (its time
// limit included): what it did.
CommandResult run_and_wait(const Command& command);

// What a measuring command wrote to its standard output before any cut, as a
// text that ends at its first zero byte. A process or pipe that could not be made, or an
// unreadable pipe, ends the program with the failure line naming the
// command (statuses 29 and 30); a program that could not be run is the
// command's own matter, as a shell's "not found" is: it is told on standard
// error and measured nothing.
std::string measuring_output(const Command& command, const CommandResult& result);

// The CPUs this process may run on (at least 1).
size_t usable_cpus();

}  // namespace torbelk
