// Confinement: once IN is in memory, OUT's temporary file is open and the libraries a
// picture needs are loaded, morvex gives up every right it no longer needs, so that a
// flaw in a decoder can neither read the user's files nor reach the network.
#pragma once

#include <string>
#include <vector>

namespace morvex {

// Whether the environment asks for no confinement (MORVEX_UNCONFINED set and not "0"),
// for debugging with tools that need to open files or start programs.
bool confinement_disabled();

// From here on: no file opened or created, no program started, no socket made (a
// seccomp filter over every thread); where the kernel has Landlock, the file system
// shrinks to creating and removing entries in `folder` (the rename that completes OUT
// and the removal of the temporary file). Every open refused from here on is recorded,
// for fail_on_refusal(). Fails with a read Error when the filter cannot be installed.
// `readable`: folders it may still read, where Landlock is there to hold reads to them
// (fonts, for an SVG's text); without Landlock, reading stays open when this is not
// empty.
void confine(const std::string& folder, const std::vector<std::string>& readable = {});

// Fails (a read Error naming the file) when anything was refused an open since
// confine(): a library that wanted a file it had not opened before confinement (a loader
// module, a colour library, a font setting) would otherwise have made another picture.
void fail_on_refusal();

// The folders drawing text reads: fontconfig's configuration (the system's and the
// user's), caches and fonts, and the message catalogues.
std::vector<std::string> text_folders();

}  // namespace morvex
