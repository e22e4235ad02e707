#include "confine.h"

#include <dlfcn.h>
#include <link.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/loaded.h"
#include "confine/confine.h"
#include "error.h"

namespace morvex {

namespace {

[[noreturn]] void cannot_confine(const std::string& why) {
  fail_read("cannot confine the decoder (" + why +
            "); MORVEX_UNCONFINED=1 runs without confinement");
}

// Whether a shared object of this file name is mapped in the process.
bool is_loaded(std::string_view soname) {
  auto check = [](dl_phdr_info* info, size_t, void* data) -> int {
    const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
    const std::string_view want = *static_cast<std::string_view*>(data);
    return name.size() >= want.size() && name.substr(name.size() - want.size()) == want &&
           (name.size() == want.size() || name[name.size() - want.size() - 1] == '/');
  };
  return dl_iterate_phdr(check, &soname) != 0;
}

// Libraries that read the system's description lazily, on first use, read it now.
// libnuma (brought by the HEVC encoder, which asks for every node's CPUs when it starts
// its threads) reads /sys/devices/system/node/nodeN/cpumap on each node's first query
// and keeps the answer.
void read_what_libraries_read_later() {
  // The C library reads the local time zone once, on its first use (a time stamp an
  // encoder writes).
  tzset();
  // Asked of the loaded objects first: dlopen() looks a name up on disk even when told
  // not to load it, which costs every conversion that never loads libnuma.
  if (!is_loaded("libnuma.so.1")) return;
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

std::vector<std::string> text_folders() {
  // Fonts and their settings, and the message catalogues GLib and pango look their
  // messages' translations up in.
  std::vector<std::string> dirs = {"/etc/fonts",
                                   "/usr/share/fonts",
                                   "/usr/local/share/fonts",
                                   "/var/cache/fontconfig",
                                   "/usr/share/fontconfig",
                                   "/usr/share/locale",
                                   "/usr/lib/locale",
                                   "/etc/locale.alias"};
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
  // The user's own settings (fonts.conf and conf.d), which may name further folders.
  if (std::string d = xdg("XDG_CONFIG_HOME", "/.config"); !d.empty())
    dirs.push_back(d + "/fontconfig");
  // What fontconfig itself was told to read: every folder of fonts and caches its
  // configuration names (the system's and the user's), and its configuration files
  // (one may lie alone in a folder that holds anything else, as ~/.fonts.conf does). Asked after
  // librsvg (and with it fontconfig) is loaded.
  if (void* fc = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using Init = int (*)();
    using Current = void* (*)();
    using List = void* (*)(void*);
    using Next = unsigned char* (*)(void*);
    using Done = void (*)(void*);
    auto init = reinterpret_cast<Init>(dlsym(fc, "FcInit"));
    auto current = reinterpret_cast<Current>(dlsym(fc, "FcConfigGetCurrent"));
    auto next = reinterpret_cast<Next>(dlsym(fc, "FcStrListNext"));
    auto done = reinterpret_cast<Done>(dlsym(fc, "FcStrListDone"));
    if (init && current && next && done && init()) {
      void* config = current();
      for (const char* name : {"FcConfigGetFontDirs", "FcConfigGetCacheDirs",
                               "FcConfigGetConfigDirs", "FcConfigGetConfigFiles"}) {
        auto list_of = reinterpret_cast<List>(dlsym(fc, name));
        void* list = list_of ? list_of(config) : nullptr;
        if (!list) continue;
        while (const unsigned char* entry = next(list)) {
          const std::string path = reinterpret_cast<const char*>(entry);
          if (!path.empty()) dirs.push_back(path);
        }
        done(list);
      }
    }
    dlclose(fc);
  }
  return dirs;
}

void confine(const std::string& folder, const std::vector<std::string>& readable) {
  read_what_libraries_read_later();
  dev_null();
  std::vector<std::string> may_read = readable;
  // The leak checker reads the suppressions file LSAN_OPTIONS names when it first finds
  // a leak, at exit (x265 leaves one of its own): that file stays readable.
  if (confinement::sanitizer_runtime())
    if (const char* options = getenv("LSAN_OPTIONS")) {
      const std::string all = options;
      if (const size_t at = all.find("suppressions="); at != std::string::npos)
        may_read.push_back(all.substr(at + 13, all.find(':', at) - at - 13));
    }
  try {
    confinement::confine_decoder({.writable_folder = folder,
                                  .readable = may_read,
                                  .proc_readable = confinement::sanitizer_runtime()});
  } catch (const confinement::Failure& e) {
    cannot_confine(e.what());
  }
}

void fail_on_refusal() {
  const std::string refused = confinement::first_refusal();
  if (refused.empty()) return;
  fail_read("it needed " + refused +
            ", which the confined decoder may not open (MORVEX_UNCONFINED=1 runs without "
            "confinement)");
}

}  // namespace morvex
