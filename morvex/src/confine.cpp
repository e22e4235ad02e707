#include "confine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/loaded.h"
#include "error.h"

// The sanitizers' run-time reads /proc (the leak checker walks every thread's stack at
// exit, through ptrace and /proc/self/task), so their builds keep read-only opens under
// /proc; the shipped build keeps none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEX_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVEX_SANITIZER_RUNTIME 1
#endif
#endif
#ifndef MORVEX_SANITIZER_RUNTIME
#define MORVEX_SANITIZER_RUNTIME 0
#endif

namespace morvex {

namespace {

[[noreturn]] void cannot_confine(const std::string& why) {
  fail_read("cannot confine the decoder (" + why +
            "); MORVEX_UNCONFINED=1 runs without confinement");
}

// Landlock's rights, beyond those the system headers may know of.
constexpr uint64_t kFsRefer = 1ull << 13;                                     // ABI 2
constexpr uint64_t kFsTruncate = 1ull << 14;                                  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;                                  // ABI 5
constexpr uint64_t kNetBindTcp = 1ull << 0, kNetConnectTcp = 1ull << 1;       // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;  // ABI 6

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct PathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Every file-system right the running kernel knows is handled; the folder keeps only
// the two that completing or abandoning OUT needs. Returns false where the kernel has no
// Landlock (or it is turned off), which leaves the seccomp filter alone on guard.
bool restrict_file_system(const std::string& folder, const std::vector<std::string>& readable) {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  RulesetAttr attr{};
  attr.handled_access_fs = (1ull << 13) - 1;  // execute .. make symbolic link
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  size_t attr_size = sizeof(uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    attr_size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attr_size = sizeof attr;
  }
  Fd ruleset{int(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0))};
  if (ruleset.fd < 0) cannot_confine(std::string("Landlock: ") + std::strerror(errno));
  auto allow = [&](const char* path, uint64_t access, bool needed = true) {
    Fd dir{open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 && !needed) return;
    if (dir.fd < 0) cannot_confine(std::string(path) + ": " + std::strerror(errno));
    PathBeneath rule{access & attr.handled_access_fs, dir.fd};
    if (syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      cannot_confine(std::string("Landlock: ") + std::strerror(errno));
  };
  allow(folder.c_str(), LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG);
  if (MORVEX_SANITIZER_RUNTIME) {
    allow("/proc", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
    // The leak checker reads the suppressions file LSAN_OPTIONS names when it first finds
    // a leak, at exit (x265 leaves one of its own): its folder stays readable.
    if (const char* options = getenv("LSAN_OPTIONS")) {
      const std::string all = options;
      if (const size_t at = all.find("suppressions="); at != std::string::npos) {
        std::string file = all.substr(at + 13, all.find(':', at) - at - 13);
        const size_t slash = file.find_last_of('/');
        if (slash != std::string::npos && slash > 0)
          allow(file.substr(0, slash).c_str(), LANDLOCK_ACCESS_FS_READ_FILE, false);
      }
    }
  }
  for (const std::string& dir : readable)
    allow(dir.c_str(), LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, false);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0)
    cannot_confine(std::string("Landlock: ") + std::strerror(errno));
  return true;
}

// A deny list rather than an allow list: the codecs, the C library and the sanitizers'
// run-time each need their own set of ordinary calls (memory, threads, futexes, time),
// which would differ with every library version; what a compromised decoder must not
// reach is a short, stable list.
void install_filter(bool reads) {
  struct Filter {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ~Filter() { seccomp_release(ctx); }
  } filter;
  if (!filter.ctx) cannot_confine("seccomp: cannot make a filter");
  // Every thread, also any a library started while loading.
  if (seccomp_attr_set(filter.ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
    cannot_confine("seccomp: cannot cover every thread");
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  auto add = [&](const char* name, std::initializer_list<scmp_arg_cmp> when = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return;  // not a call this architecture has
    const int rc = seccomp_rule_add_array(filter.ctx, deny, nr, unsigned(when.size()),
                                          when.size() ? when.begin() : nullptr);
    if (rc != 0) cannot_confine(std::string("seccomp: ") + name + ": " + std::strerror(-rc));
  };
  if (reads) {
    // Reading stays (Landlock keeps it to the folders allowed); writing, creating and temporary
    // files do not.
    for (auto [name, arg] : {std::pair{"open", 1u}, std::pair{"openat", 2u}}) {
      add(name, {SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_ACCMODE, O_WRONLY)});
      add(name, {SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_ACCMODE, O_RDWR)});
      add(name, {SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT)});
      add(name, {SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_TMPFILE, O_TMPFILE)});
    }
  } else {
    add("open");
    add("openat");
    add("ptrace");
  }
  for (const char* name :
       {// opening or creating a file by any other road
        "openat2", "creat", "open_by_handle_at", "name_to_handle_at", "mknod", "mknodat",
        // starting a program
        "execve", "execveat",
        // the network, and local sockets
        "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
        // changing files by name (the rename, the link and the unlink OUT needs stay, limited to
        // its folder where Landlock is there)
        "truncate", "chmod", "fchmodat", "chown", "lchown", "fchownat", "link", "symlink",
        "symlinkat", "mkdir", "mkdirat", "rmdir", "utime", "utimes", "futimesat", "utimensat",
        "setxattr", "lsetxattr", "removexattr", "lremovexattr",
        // reaching other processes, and ways around this filter
        "process_vm_readv", "process_vm_writev", "io_uring_setup", "bpf", "userfaultfd", "mount",
        "umount2", "chroot", "pivot_root", "unshare", "setns", "fanotify_init"})
    add(name);
  // Linking stays only in the form that names OUT's unnamed file (through /proc/self/fd).
  add("linkat", {SCMP_CMP(4, SCMP_CMP_NE, AT_SYMLINK_FOLLOW)});
  if (const int rc = seccomp_load(filter.ctx); rc != 0)
    cannot_confine(std::string("seccomp: ") + std::strerror(-rc));
}

// Libraries that read the system's description lazily, on first use, read it now.
// libnuma (brought by the HEVC encoder, which asks for every node's CPUs when it starts
// its threads) reads /sys/devices/system/node/nodeN/cpumap on each node's first query
// and keeps the answer.
void read_what_libraries_read_later() {
  void* numa = dlopen("libnuma.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!numa) return;
  using MaxNode = int (*)();
  using Mask = void* (*)();
  using NodeToCpus = int (*)(int, void*);
  using FreeMask = void (*)(void*);
  auto max_node = reinterpret_cast<MaxNode>(dlsym(numa, "numa_max_node"));
  auto allocate = reinterpret_cast<Mask>(dlsym(numa, "numa_allocate_cpumask"));
  auto node_to_cpus = reinterpret_cast<NodeToCpus>(dlsym(numa, "numa_node_to_cpus"));
  auto free_mask = reinterpret_cast<FreeMask>(dlsym(numa, "numa_bitmask_free"));
  if (max_node && allocate && node_to_cpus && free_mask) {
    if (void* mask = allocate()) {
      for (int node = 0, last = max_node(); node <= last; ++node) node_to_cpus(node, mask);
      free_mask(mask);
    }
  }
  dlclose(numa);
}

}  // namespace

bool confinement_disabled() {
  const char* v = std::getenv("MORVEX_UNCONFINED");
  return v && *v && std::strcmp(v, "0") != 0;
}

std::vector<std::string> font_folders() {
  std::vector<std::string> dirs = {"/etc/fonts", "/usr/share/fonts", "/usr/local/share/fonts",
                                   "/var/cache/fontconfig", "/usr/share/fontconfig"};
  const char* home = std::getenv("HOME");
  auto xdg = [&](const char* var, const char* fallback) -> std::string {
    const char* v = std::getenv(var);
    if (v && *v) return v;
    return home ? std::string(home) + fallback : std::string();
  };
  if (home) dirs.push_back(std::string(home) + "/.fonts");
  if (std::string d = xdg("XDG_DATA_HOME", "/.local/share"); !d.empty())
    dirs.push_back(d + "/fonts");
  if (std::string d = xdg("XDG_CACHE_HOME", "/.cache"); !d.empty())
    dirs.push_back(d + "/fontconfig");
  return dirs;
}

void confine(const std::string& folder, const std::vector<std::string>& readable) {
  read_what_libraries_read_later();
  dev_null();
  restrict_file_system(folder, readable);
  // Without Landlock, a picture that must read fonts keeps reading anything.
  install_filter(MORVEX_SANITIZER_RUNTIME || !readable.empty());
}

}  // namespace morvex
