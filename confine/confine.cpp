#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// The sanitizers' run-time reads /proc (the leak checker walks every thread's stack at
// exit, through ptrace and /proc/self/task).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONFINE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONFINE_SANITIZER_RUNTIME 1
#endif
#endif
#ifndef CONFINE_SANITIZER_RUNTIME
#define CONFINE_SANITIZER_RUNTIME 0
#endif

// Landlock rights newer than the system headers may be (values as the kernel defines them).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace confinement {

namespace {

// The ruleset's attributes up to the newest ABI we use (the system header may lack the
// later fields); the kernel takes the prefix its ABI knows.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

long landlock_abi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Every file-system right the kernel of `abi` knows.
uint64_t every_fs_right(long abi) {
  uint64_t fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return fs;
}

// A ruleset handling `fs` and, where the kernel knows them, TCP and abstract sockets;
// its size for the kernel's ABI in `size`.
RulesetAttr ruleset_attr(long abi, uint64_t fs, size_t* size) {
  RulesetAttr attr{};
  attr.handled_access_fs = fs;
  *size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    *size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
    *size = sizeof attr;
  }
  return attr;
}

// The calls a measuring command makes: the shell that starts it, mediainfo, sed and
// `morvex --size` on every type, as traced, and the C library's ordinary bookkeeping.
// Reading files is here; Landlock keeps writing off the file system.
constexpr const char* kMeasuringCalls[] = {
    // files, read; pipes and descriptors
    "read", "pread64", "readv", "preadv", "preadv2", "write", "pwrite64", "writev", "open",
    "openat", "close", "close_range", "lseek", "fstat", "stat", "lstat", "newfstatat", "statx",
    "statfs", "fstatfs", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents",
    "getdents64", "getcwd", "chdir", "fchdir", "fcntl", "dup", "dup2", "dup3", "pipe", "pipe2",
    "ioctl", "fadvise64", "flock", "umask", "poll", "ppoll", "select", "pselect6", "epoll_create",
    "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait", "eventfd2",
    // memory
    "brk", "mmap", "munmap", "mprotect", "mremap", "madvise", "mincore", "membarrier",
    // processes and threads (clone3 is left out: its flags lie in memory, where no filter
    // sees them, and on "Function not implemented" the C library falls back to clone)
    "clone", "fork", "vfork", "execve", "wait4", "waitid", "exit", "exit_group", "kill", "tgkill",
    "tkill", "getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getgroups",
    "getresuid", "getresgid", "getpgrp", "getpgid", "setpgid", "getsid", "set_tid_address",
    "set_robust_list", "get_robust_list", "rseq", "arch_prctl", "prctl", "futex", "futex_waitv",
    "sched_yield", "sched_getaffinity", "get_mempolicy", "sched_getparam", "sched_getscheduler",
    "getcpu", "getpriority", "uname", "sysinfo", "prlimit64", "getrlimit", "getrusage", "times",
    // time and signals
    "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday", "time",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigsuspend", "rt_sigtimedwait",
    "rt_sigpending", "sigaltstack", "alarm", "setitimer", "getitimer", "pause", "restart_syscall",
    "getrandom"};

// Calls refused by name with "Permission denied" rather than "Function not implemented":
// what a measuring command must never reach. Everything else not allowed is refused too.
constexpr const char* kMeasuringRefused[] = {"socket",
                                             "socketpair",
                                             "connect",
                                             "bind",
                                             "listen",
                                             "accept",
                                             "accept4",
                                             "sendto",
                                             "sendmsg",
                                             "sendmmsg",
                                             "recvfrom",
                                             "recvmsg",
                                             "recvmmsg",
                                             "io_uring_setup",
                                             "io_uring_enter",
                                             "io_uring_register",
                                             "ptrace",
                                             "process_vm_readv",
                                             "process_vm_writev",
                                             "bpf",
                                             "userfaultfd",
                                             "unshare",
                                             "setns",
                                             "mount"};

// Argument `arg` of a call, masked with `mask`, equals `value`.
constexpr scmp_arg_cmp masked(unsigned arg, uint64_t mask, uint64_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// Adds `action` for `name` (with argument conditions), skipping a call this architecture
// does not have.
void add_rule(scmp_filter_ctx ctx, uint32_t action, const char* name,
              std::initializer_list<scmp_arg_cmp> when = {}) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  const int rc = seccomp_rule_add_array(ctx, action, nr, unsigned(when.size()),
                                        when.size() ? when.begin() : nullptr);
  if (rc != 0) throw Failure(std::string("seccomp: ") + name + ": " + std::strerror(-rc));
}

struct Filter {
  scmp_filter_ctx ctx;
  explicit Filter(uint32_t default_action) : ctx(seccomp_init(default_action)) {
    if (!ctx) throw Failure("seccomp: cannot make a filter");
  }
  ~Filter() { seccomp_release(ctx); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
};

// clone's flags that would make new namespaces (a fresh network or user namespace).
constexpr uint64_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

std::vector<sock_filter> make_measuring_program() {
  // Not on the list: "Function not implemented", which programs take as a call this
  // kernel lacks and work around.
  Filter filter(SCMP_ACT_ERRNO(ENOSYS));
  for (const char* name : kMeasuringCalls) {
    if (std::strcmp(name, "clone") == 0) {
      // x86_64 and arm64 both pass clone's flags first.
      add_rule(filter.ctx, SCMP_ACT_ALLOW, name, {masked(0, kNewNamespaces, 0)});
      continue;
    }
    add_rule(filter.ctx, SCMP_ACT_ALLOW, name);
  }
  // The leak checker of a sanitized `morvex --size` stops its threads with ptrace at exit.
  for (const char* name : kMeasuringRefused)
    if (!(CONFINE_SANITIZER_RUNTIME && std::strcmp(name, "ptrace") == 0))
      add_rule(filter.ctx, SCMP_ACT_ERRNO(EACCES), name);
  if (CONFINE_SANITIZER_RUNTIME) add_rule(filter.ctx, SCMP_ACT_ALLOW, "ptrace");
  // The program as the kernel takes it, through a memory file.
  Fd memory{int(memfd_create("measuring-filter", MFD_CLOEXEC))};
  if (memory.fd < 0) throw Failure(std::string("memfd_create: ") + std::strerror(errno));
  if (int rc = seccomp_export_bpf(filter.ctx, memory.fd); rc != 0)
    throw Failure(std::string("seccomp: ") + std::strerror(-rc));
  const off_t size = lseek(memory.fd, 0, SEEK_END);
  if (size <= 0 || size % off_t(sizeof(sock_filter)) != 0)
    throw Failure("seccomp: the exported filter has no whole instructions");
  std::vector<sock_filter> code(size_t(size) / sizeof(sock_filter));
  if (pread(memory.fd, code.data(), size_t(size), 0) != size)
    throw Failure(std::string("seccomp: ") + std::strerror(errno));
  return code;
}

// ---- The decoder's record of refusals ----------------------------------------------

// A bit no open flag uses, which the kernel's open and openat ignore: the filter lets an
// openat carrying it through, so the signal handler below can open what a library asked
// for (read only) without being trapped again.
constexpr uint64_t kOpenedByHandler = 0x20000000;
static_assert((kOpenedByHandler & (O_ACCMODE | O_CREAT | O_TMPFILE | O_CLOEXEC | O_PATH |
                                   O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_LARGEFILE)) == 0);
// The flags of an open that may make or change a file.
constexpr uint64_t kWriting = O_ACCMODE | O_CREAT | (O_TMPFILE & ~O_DIRECTORY) | O_TRUNC;

std::atomic<bool> g_reads{false};
std::atomic<int> g_refusals{0};
char g_refused[1024];  // the first refused path, written once by the handler

// Whether `path` describes the machine rather than holding anything a picture is made
// of: the C library and the thread pools read the number of CPUs from /sys, the
// sanitizers' run-time reads /proc. Refusing these changes how many threads work, never
// a pixel, so they are refused without being recorded.
bool describes_the_machine(const char* path) {
  auto starts = [path](const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i)
      if (path[i] != prefix[i]) return false;
    return true;
  };
  return path && (starts("/sys/") || starts("/proc/"));
}

// The dynamic loader opens its cache first, then the library's own file: the record
// names the library where it can.
bool is_loader_cache(const char* path) {
  return path && std::strcmp(path, "/etc/ld.so.cache") == 0;
}

std::atomic_flag g_writing_record = ATOMIC_FLAG_INIT;

void record_refusal(const char* path) {
  if (describes_the_machine(path)) return;
  const bool first = g_refusals.fetch_add(1) == 0;
  // Only the first refusal is kept, or one after the loader's cache; a handler on
  // another thread that finds the record being written leaves it.
  if (g_writing_record.test_and_set()) return;
  if (first || (is_loader_cache(g_refused) && !is_loader_cache(path))) {
    size_t n = 0;
    if (path)
      for (; n + 1 < sizeof g_refused && path[n]; ++n) g_refused[n] = path[n];
    g_refused[n] = 0;
  }
  g_writing_record.clear();
}

// The arguments and the result of the trapped call, by architecture.
#if defined(__x86_64__)
#define CONFINE_ARG(uc, i) \
  ((uc)->uc_mcontext.gregs[(i) == 0 ? REG_RDI : (i) == 1 ? REG_RSI : (i) == 2 ? REG_RDX : REG_R10])
#define CONFINE_RESULT(uc) ((uc)->uc_mcontext.gregs[REG_RAX])
#elif defined(__aarch64__)
#define CONFINE_ARG(uc, i) ((uc)->uc_mcontext.regs[(i)])
#define CONFINE_RESULT(uc) ((uc)->uc_mcontext.regs[0])
#endif

// A trapped open: refused and recorded, or (where reading stays) opened read-only on the
// library's behalf, and recorded if Landlock refuses it.
void on_trapped_call(int, siginfo_t* info, void* context) {
#ifdef CONFINE_RESULT
  const int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
  long dir = AT_FDCWD;
  const char* path = nullptr;
  uint64_t flags = 0, mode = 0;
  bool is_open = true;
#ifdef SYS_open
  if (info->si_syscall == SYS_open) {
    path = reinterpret_cast<const char*>(CONFINE_ARG(uc, 0));
    flags = uint64_t(CONFINE_ARG(uc, 1)), mode = uint64_t(CONFINE_ARG(uc, 2));
  } else
#endif
      if (info->si_syscall == SYS_openat) {
    dir = long(CONFINE_ARG(uc, 0));
    path = reinterpret_cast<const char*>(CONFINE_ARG(uc, 1));
    flags = uint64_t(CONFINE_ARG(uc, 2)), mode = uint64_t(CONFINE_ARG(uc, 3));
  } else {
    // openat2, creat, open_by_handle_at: never opened on anyone's behalf.
    is_open = false;
    if (info->si_syscall == SYS_openat2) path = reinterpret_cast<const char*>(CONFINE_ARG(uc, 1));
#ifdef SYS_creat
    if (info->si_syscall == SYS_creat) path = reinterpret_cast<const char*>(CONFINE_ARG(uc, 0));
#endif
  }
  long result = -EACCES;
  if (is_open && g_reads.load() && (flags & kWriting) == 0) {
    result = syscall(SYS_openat, dir, path, flags | kOpenedByHandler, mode);
    if (result < 0) result = -errno;
    if (result == -EACCES || result == -EPERM) record_refusal(path);
  } else {
    record_refusal(path ? path : "a file opened by handle");
  }
  CONFINE_RESULT(uc) = result;
  errno = saved_errno;
#else
  (void)info, (void)context;
#endif
}

}  // namespace

const sock_fprog& measuring_filter() {
  static const std::vector<sock_filter> code = make_measuring_program();
  static const sock_fprog program{static_cast<unsigned short>(code.size()),
                                  const_cast<sock_filter*>(code.data())};
  return program;
}

bool confine_measuring_child(const sock_fprog& filter) {
  const long abi = landlock_abi();
  if (abi >= 1) {
    // Every right that changes the file system; reading and running programs stay.
    const uint64_t fs =
        every_fs_right(abi) &
        ~(LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
    size_t size = 0;
    const RulesetAttr attr = ruleset_attr(abi, fs, &size);
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    const int null = open("/dev/null", O_PATH | O_CLOEXEC);
    if (ruleset >= 0 && null >= 0) {
      landlock_path_beneath_attr rule{};
      rule.allowed_access = (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE) & fs;
      rule.parent_fd = null;
      if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 &&
          prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        syscall(SYS_landlock_restrict_self, ruleset, 0);
    }
    if (null >= 0) close(null);
    if (ruleset >= 0) close(ruleset);
  }
  if (filter.len == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

void confine_decoder(const DecoderRights& rights) {
  // Landlock first: its own calls are among those the filter refuses.
  if (const long abi = landlock_abi(); abi >= 1) {
    size_t size = 0;
    const RulesetAttr attr = ruleset_attr(abi, every_fs_right(abi), &size);
    Fd ruleset{int(syscall(SYS_landlock_create_ruleset, &attr, size, 0))};
    if (ruleset.fd < 0) throw Failure(std::string("Landlock: ") + std::strerror(errno));
    auto allow = [&](const std::string& path, uint64_t access, bool needed) {
      Fd dir{open(path.c_str(), O_PATH | O_CLOEXEC)};
      if (dir.fd < 0 && !needed) return;
      if (dir.fd < 0) throw Failure(path + ": " + std::strerror(errno));
      // A single file (a setting outside its folder) takes only the rights on files.
      struct stat st;
      if (fstat(dir.fd, &st) != 0) throw Failure(path + ": " + std::strerror(errno));
      if (!S_ISDIR(st.st_mode)) access &= LANDLOCK_ACCESS_FS_READ_FILE;
      landlock_path_beneath_attr rule{};
      rule.allowed_access = access & attr.handled_access_fs;
      rule.parent_fd = dir.fd;
      if (syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        throw Failure(std::string("Landlock: ") + std::strerror(errno));
    };
    const uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    // Completing or abandoning the output: making and removing an entry in its folder.
    allow(rights.writable_folder, LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG,
          true);
    if (rights.proc_readable) allow("/proc", read, true);
    for (const std::string& dir : rights.readable) allow(dir, read, false);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0)
      throw Failure(std::string("Landlock: ") + std::strerror(errno));
  }
  // Reading stays where a picture must read (fonts) or the sanitizers' run-time does;
  // without Landlock, it then reaches every file.
  const bool reads = rights.proc_readable || !rights.readable.empty();
  g_reads.store(reads);

  struct sigaction trap {};
  trap.sa_sigaction = on_trapped_call;
  trap.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&trap.sa_mask);
  if (sigaction(SIGSYS, &trap, nullptr) != 0)
    throw Failure(std::string("SIGSYS: ") + std::strerror(errno));

  // A deny list rather than an allow list: the codecs, the C library and the sanitizers'
  // run-time each need their own set of ordinary calls (memory, threads, futexes, time),
  // which would differ with every library version; what a compromised decoder must not
  // reach is a short, stable list.
  Filter filter(SCMP_ACT_ALLOW);
  // Every thread, also any a library started while loading.
  if (seccomp_attr_set(filter.ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
    throw Failure("seccomp: cannot cover every thread");
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  // Every open goes to the handler, which records it; where reading stays, the handler's
  // own read-only opens carry a mark and pass.
  const uint64_t writing_flags[] = {uint64_t(O_WRONLY), uint64_t(O_RDWR), uint64_t(O_CREAT),
                                    uint64_t(O_TMPFILE & ~O_DIRECTORY), uint64_t(O_TRUNC)};
  if (rights.proc_readable) {
    // The sanitizers' leak checker reads /proc at exit from a thread that blocks every
    // signal, which a trap would end: under a sanitizer, reading is left to Landlock and
    // only opens that could write are trapped (and recorded).
    for (uint64_t writing : writing_flags) {
      add_rule(filter.ctx, SCMP_ACT_TRAP, "openat", {masked(2, writing, writing)});
      add_rule(filter.ctx, SCMP_ACT_TRAP, "open", {masked(1, writing, writing)});
    }
  } else if (reads) {
    add_rule(filter.ctx, SCMP_ACT_TRAP, "openat", {masked(2, kOpenedByHandler, 0)});
    for (uint64_t writing : writing_flags)
      add_rule(filter.ctx, SCMP_ACT_TRAP, "openat",
               {masked(2, kOpenedByHandler | writing, kOpenedByHandler | writing)});
    add_rule(filter.ctx, SCMP_ACT_TRAP, "open");
  } else {
    add_rule(filter.ctx, SCMP_ACT_TRAP, "openat");
    add_rule(filter.ctx, SCMP_ACT_TRAP, "open");
  }
  for (const char* name : {"openat2", "creat", "open_by_handle_at"})
    add_rule(filter.ctx, SCMP_ACT_TRAP, name);
  if (!rights.proc_readable) add_rule(filter.ctx, deny, "ptrace");
  for (const char* name :
       {"name_to_handle_at", "mknod", "mknodat",
        // starting a program
        "execve", "execveat",
        // the network, and local sockets, also through io_uring
        "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4", "io_uring_setup",
        "io_uring_enter", "io_uring_register",
        // changing files by name (the rename, the link and the unlink the output needs stay,
        // limited to its folder where Landlock is there)
        "truncate", "chmod", "fchmodat", "chown", "lchown", "fchownat", "link", "symlink",
        "symlinkat", "mkdir", "mkdirat", "rmdir", "utime", "utimes", "futimesat", "utimensat",
        "setxattr", "lsetxattr", "removexattr", "lremovexattr",
        // reaching other processes, and ways around this filter
        "process_vm_readv", "process_vm_writev", "bpf", "userfaultfd", "mount", "umount2", "chroot",
        "pivot_root", "unshare", "setns", "fanotify_init", "landlock_create_ruleset",
        "landlock_add_rule", "landlock_restrict_self"})
    add_rule(filter.ctx, deny, name);
  // Linking stays only in the form that names the output's unnamed file (through
  // /proc/self/fd).
  add_rule(filter.ctx, deny, "linkat", {scmp_arg_cmp{4, SCMP_CMP_NE, AT_SYMLINK_FOLLOW, 0}});
  if (const int rc = seccomp_load(filter.ctx); rc != 0)
    throw Failure(std::string("seccomp: ") + std::strerror(-rc));
}

std::string first_refusal() {
  if (g_refusals.load() == 0) return "";
  return g_refused[0] ? std::string(g_refused) : std::string("a file");
}

}  // namespace confinement
