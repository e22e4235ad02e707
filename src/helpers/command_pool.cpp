#include "helpers/command_pool.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "helpers/runner.h"

namespace torbelk {

// One running command: its process and the read ends of its pipes.
struct CommandPool::Child {
  CommandPool* pool = nullptr;
  size_t index = 0;
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  GSource* out_source = nullptr;
  GSource* err_source = nullptr;
  GSource* exit_source = nullptr;
  GSource* limit_source = nullptr;
  bool exited = true, finished = false;
  // Its output is no longer read: it has ended, and the pool was stopped.
  bool unread = false;
  CommandResult result;
  // With a limit on what is kept: the last bytes read of each stream.
  size_t keep_bytes = 0;
  std::string out_tail, err_tail;

  ~Child() {
    for (GSource* s : {out_source, err_source, exit_source, limit_source}) {
      if (s != nullptr) {
        g_source_destroy(s);
        g_source_unref(s);
      }
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
  }
};

namespace {

// The most kept of a stream's end, under a limit.
constexpr size_t kKeptTail = 4096;

// What is kept of one stream: all of it, or under a limit its start in
// `text` and its end in `tail`, counting in `cut` what lies between.
struct Kept {
  std::string* text;
  std::string* tail;
  size_t keep;  // 0: all
  uint64_t* cut;
  size_t* cut_at;

  size_t tail_limit() const { return std::min(kKeptTail, keep / 2); }
  void add(const char* bytes, size_t n) {
    if (keep == 0) {
      text->append(bytes, n);
      return;
    }
    const size_t head_limit = keep - tail_limit();
    const size_t to_head = text->size() < head_limit ? std::min(n, head_limit - text->size()) : 0;
    text->append(bytes, to_head);
    tail->append(bytes + to_head, n - to_head);
    // Trimmed now and then, not on every read.
    if (tail->size() > 2 * tail_limit()) trim();
  }
  void trim() {
    if (tail->size() <= tail_limit()) return;
    *cut += tail->size() - tail_limit();
    tail->erase(0, tail->size() - tail_limit());
  }
  // At the stream's end: the start and the end joined.
  void finish() {
    if (keep == 0) return;
    trim();
    *cut_at = text->size();
    text->append(*tail);
    tail->clear();
  }
};

// Reads what is there; false once the pipe has ended (or failed).
bool drain(int* fd, Kept kept, int* read_error) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(*fd, chunk, sizeof chunk);
    if (n > 0) {
      try {
        kept.add(chunk, static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        // Only the probe's commands have output worth keeping in memory.
        fail("cannot keep a command's output", kErrMemory);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) *read_error = errno;
    close(*fd);
    *fd = -1;
    kept.finish();
    return false;
  }
}

// A pipe whose read end does not block and is not inherited.
int make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return 0;
}

}  // namespace

CommandPool::CommandPool(size_t count, size_t parallel, Hooks hooks, GMainContext* context)
    : count_(count),
      parallel_(parallel < 1 ? 1 : parallel),
      hooks_(std::move(hooks)),
      context_(context) {
  children_.resize(count_);
}

CommandPool::~CommandPool() {
  if (kill_source_ != 0) {
    if (GSource* s = g_main_context_find_source_by_id(context_, kill_source_)) g_source_destroy(s);
  }
  // A command still running when its pool goes (the program ends while
  // pictures are measured) must not outlive the program: stopped as stop()
  // stops it, SIGTERM and then SIGKILL, and waited for here, as no loop
  // will wait for it any more.
  std::vector<Child*> running = running_children();
  for (Child* c : running) {
    if (c->exit_source != nullptr) {
      g_source_destroy(c->exit_source);
      g_source_unref(c->exit_source);
      c->exit_source = nullptr;
    }
    kill(c->pid, SIGTERM);
  }
  const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
  for (Child* c : running) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(c->pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < kill_at)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      kill(c->pid, SIGKILL);
      while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

bool CommandPool::started(size_t index) const {
  return index < next_start_;
}
size_t CommandPool::finished_count() const {
  return finished_;
}
bool CommandPool::all_done() const {
  return all_done_;
}

std::vector<CommandPool::Child*> CommandPool::running_children() const {
  std::vector<Child*> running;
  for (size_t i = next_release_; i < next_start_; ++i) {
    Child* c = children_[i].get();
    if (c != nullptr && !c->exited) running.push_back(c);
  }
  return running;
}

void CommandPool::start() {
  pump();
}

void CommandPool::poke() {
  pump();
}

void CommandPool::stop(unsigned kill_after_ms) {
  if (stopping_) return;
  stopping_ = true;
  std::vector<Child*> running = running_children();
  for (Child* c : running) {
    c->result.stopped = true;
    kill(c->pid, SIGTERM);
  }
  // One that has ended while something it left behind holds its output
  // open: that output no longer matters either.
  for (size_t i = next_release_; i < next_start_; ++i) {
    Child* c = children_[i].get();
    if (c != nullptr && c->exited && !c->finished) {
      c->unread = true;
      child_event(c);
    }
  }
  if (!running.empty()) {
    // One that ignores SIGTERM must not hold the run up for ever.
    GSource* s = g_timeout_source_new(kill_after_ms);
    g_source_set_callback(
        s,
        [](gpointer data) -> gboolean {
          auto* pool = static_cast<CommandPool*>(data);
          pool->kill_source_ = 0;
          for (Child* c : pool->running_children()) kill(c->pid, SIGKILL);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    kill_source_ = g_source_attach(s, context_);
    g_source_unref(s);
  }
  pump();
}

void CommandPool::run_until_done() {
  while (!all_done_) g_main_context_iteration(context_, TRUE);
}

void CommandPool::start_one(size_t index) {
  Command command = hooks_.command_for(index, std::min(parallel_, count_ - finished_));
  auto child = std::make_unique<Child>();
  Child* c = child.get();
  c->pool = this;
  c->index = index;
  children_[index] = std::move(child);
  ++next_start_;
  if (command.argv.empty()) {
    c->result.skipped = true;
    c->finished = true;
    ++finished_;
    return;
  }
  ++running_;
  launch(c, command);
}

void CommandPool::launch(Child* c, const Command& command) {
  c->result = CommandResult{};
  c->keep_bytes = command.keep_bytes;
  c->out_tail.clear();
  c->err_tail.clear();
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int rc = make_pipe(out);
  if (rc == 0 && command.capture_err) {
    rc = make_pipe(err);
    if (rc != 0) {
      close(out[0]);
      close(out[1]);
    }
  }
  if (rc == 0) {
    // The command's standard input is the read end of an empty pipe whose
    // write end is closed at once, so one that reads it sees its end.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      const Started started =
          start_program(command.argv, {in[0], out[1], command.capture_err ? err[1] : -1},
                        command.env, command.rights);
      rc = started.error;
      c->pid = started.pid;
      c->result.program_not_run = started.program_not_run;
      close(in[0]);
      close(in[1]);
    }
    close(out[1]);
    if (command.capture_err) close(err[1]);
    if (rc != 0) {
      close(out[0]);
      if (command.capture_err) close(err[0]);
    } else {
      c->out_fd = out[0];
      c->err_fd = command.capture_err ? err[0] : -1;
    }
  }
  if (rc != 0) {
    c->result.start_error = rc;
    c->finished = true;
    --running_;
    ++finished_;
    return;
  }

  c->exited = false;
  auto on_fd = [](gint, GIOCondition, gpointer data) -> gboolean {
    auto* ch = static_cast<Child*>(data);
    ch->pool->child_event(ch);
    return G_SOURCE_CONTINUE;  // child_event removes the source once the pipe ends
  };
  for (auto [fd, source] : {std::pair{c->out_fd, &c->out_source}, {c->err_fd, &c->err_source}}) {
    if (fd < 0) continue;
    *source = g_unix_fd_source_new(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(*source, G_SOURCE_FUNC(+on_fd), c, nullptr);
    g_source_attach(*source, context_);
  }
  c->exit_source = g_child_watch_source_new(c->pid);
  g_source_set_callback(c->exit_source, G_SOURCE_FUNC(+[](GPid, gint status, gpointer data) {
                          auto* ch = static_cast<Child*>(data);
                          ch->result.wait_status = status;
                          ch->exited = true;
                          ch->pool->child_event(ch);
                        }),
                        c, nullptr);
  g_source_attach(c->exit_source, context_);
  if (command.time_limit_ms > 0) {
    // A command that waits for ever (a file that turned into a pipe, a
    // stuck reader) must not hold the program up.
    c->limit_source = g_timeout_source_new(command.time_limit_ms);
    g_source_set_callback(
        c->limit_source,
        [](gpointer data) -> gboolean {
          auto* ch = static_cast<Child*>(data);
          g_source_unref(ch->limit_source);
          ch->limit_source = nullptr;
          ch->result.timed_out = true;
          if (!ch->exited)
            kill(ch->pid, SIGKILL);
          else
            // Ended, but what it left running holds its output open: the
            // limit is on the whole result, not on the process alone.
            ch->pool->child_event(ch);
          return G_SOURCE_REMOVE;
        },
        c, nullptr);
    g_source_attach(c->limit_source, context_);
  }
}

void CommandPool::child_event(Child* c) {
  auto drop = [](GSource** s) {
    if (*s == nullptr) return;
    g_source_destroy(*s);
    g_source_unref(*s);
    *s = nullptr;
  };
  CommandResult& r = c->result;
  if (c->out_fd >= 0 &&
      !drain(&c->out_fd, {&r.out, &c->out_tail, c->keep_bytes, &r.out_cut, &r.out_cut_at},
             &r.read_error))
    drop(&c->out_source);
  if (c->err_fd >= 0 &&
      !drain(&c->err_fd, {&r.err, &c->err_tail, c->keep_bytes, &r.err_cut, &r.err_cut_at},
             &r.read_error))
    drop(&c->err_source);
  if (c->exited) drop(&c->exit_source);
  if (c->exited && (c->result.stopped || c->result.timed_out || c->unread)) {
    // What a stopped command left running may hold its pipes open; its
    // output no longer matters.
    drop(&c->out_source);
    drop(&c->err_source);
    for (int* fd : {&c->out_fd, &c->err_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  // Done once it has ended and closed its output (a child of it that keeps
  // the pipe open holds the result back, as a serial run would wait for it).
  if (c->finished || !c->exited || c->out_fd >= 0 || c->err_fd >= 0) return;
  drop(&c->limit_source);
  if (hooks_.follow_up && !stopping_) {
    if (std::optional<Command> next = hooks_.follow_up(c->index, c->result)) {
      launch(c, *next);
      // One that could not start is handed back with its result as it is.
      if (c->finished) pump();
      return;
    }
  }
  c->finished = true;
  --running_;
  ++finished_;
  pump();
}

void CommandPool::pump() {
  if (pumping_) return;  // a hook that stops the pool: the loop below goes on
  pumping_ = true;
  for (bool moved = true; moved;) {
    moved = false;
    // No further than a few rounds ahead of the first result not handed
    // back, so a slow command holds back a bounded number of results.
    while (!stopping_ && running_ < parallel_ && next_start_ < count_ &&
           next_start_ < next_release_ + 4 * parallel_ &&
           (!hooks_.ready || hooks_.ready(next_start_))) {
      start_one(next_start_);
      moved = true;
    }
    while (next_release_ < next_start_ && children_[next_release_]->finished) {
      std::unique_ptr<Child> c = std::move(children_[next_release_]);
      ++next_release_;
      hooks_.done(c->index, c->result);
      moved = true;
    }
  }
  pumping_ = false;
  if (!all_done_ && running_ == 0 && next_release_ == next_start_ &&
      (stopping_ || next_start_ == count_)) {
    all_done_ = true;
    if (kill_source_ != 0) {
      if (GSource* s = g_main_context_find_source_by_id(context_, kill_source_))
        g_source_destroy(s);
      kill_source_ = 0;
    }
    if (hooks_.all_done) hooks_.all_done();
  }
}

CommandResult run_and_wait(const Command& command) {
  CommandResult result;
  GMainContext* context = g_main_context_new();
  {
    CommandPool::Hooks hooks;
    hooks.command_for = [&command](size_t, size_t) { return command; };
    hooks.done = [&result](size_t, CommandResult& r) { result = std::move(r); };
    CommandPool pool(1, 1, std::move(hooks), context);
    pool.start();
    pool.run_until_done();
  }
  g_main_context_unref(context);
  return result;
}

std::string measuring_output(const Command& command, const CommandResult& result) {
  if (result.start_error != 0 && !result.program_not_run)
    fail_command(command.argv, kErrFork, result.start_error);
  if (result.read_error != 0) fail_command(command.argv, kErrPipe, result.read_error);
  if (result.start_error != 0) {
    std::fprintf(stderr, "torbelk: cannot run \"%s\": %s\n", command_words(command.argv).c_str(),
                 std::strerror(result.start_error));
    std::fflush(stderr);
    return "";
  }
  // Only what came before a cut is read.
  const std::string_view start = result.out_start();
  return std::string(start.substr(0, start.find('\0')));
}

size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return size_t(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace torbelk
