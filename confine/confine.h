// Confinement shared by TorBelk and morvex: seccomp filters made with libseccomp, Landlock
// rules through the kernel's own interface, and the record of what a confined process
// asked for and was refused.
//
// Two sets of rights:
// - a measuring command (the shell, mediainfo, sed, `morvex --size`): an allow-list of the
//   ordinary calls such programs make (reading files, memory, threads, starting the next
//   program); everything else is refused, above all every way to a socket (socket,
//   socketpair, io_uring) and every change to the file system;
// - a decoder (morvex once its input is in memory): a short list of what it must never
//   reach, and every attempt to open a file recorded, so a library that wanted something
//   it was not given beforehand turns the conversion into a failure instead of quietly
//   making another picture.
#pragma once

#include <linux/filter.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace confinement {

// A confinement that could not be set up, with the cause in words.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The seccomp program of a measuring command. Made on the first call (it allocates, so
// call it before fork); the same program afterwards.
const sock_fprog& measuring_filter();

// In a child after fork, before it starts the command: where the kernel has Landlock,
// every right that changes the file system and every TCP and abstract-socket right is
// taken away (writing to /dev/null stays, for redirections); then `filter` is installed.
// Only system calls, nothing that allocates or locks. What the kernel lacks is skipped:
// the command still runs. Returns false where the filter could not be installed.
bool confine_measuring_child(const sock_fprog& filter);

// What a confined decoder keeps.
struct DecoderRights {
  // A folder in which it may still make and remove files (its output's).
  std::string writable_folder;
  // Folders or files it may still read (fonts, for an SVG's text), where Landlock holds reads to
  // them; without Landlock every file stays readable when this is not empty. With none,
  // every open is refused.
  std::vector<std::string> readable;
  // For the sanitizers' run-time: /proc stays readable, and opens for reading are left
  // to Landlock, unrecorded (only opens that could write are recorded).
  bool proc_readable = false;
};

// Confines this process, every thread of it, for the rest of its life: no program
// started, no socket, no file made or changed outside `writable_folder`, no way around the
// filter. Every open that is refused from here on is recorded (see first_refusal()).
// Throws Failure.
void confine_decoder(const DecoderRights& rights);

// The first file a confined decoder tried to open and was refused, "" when none was.
std::string first_refusal();

// Whether the code including this runs under a sanitizer's run-time (which reads /proc,
// and traces its own threads when it checks for leaks at exit). Inline, so that it
// answers for the program being built, whatever this library was built with.
constexpr bool sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace confinement
