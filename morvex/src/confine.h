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
// and the removal of the temporary file). Fails with a write Error when the filter
// cannot be installed.
// `readable`: folders it may still read, where Landlock is there to hold reads to them
// (fonts, for an SVG's text); without Landlock, reading stays open when this is not
// empty.
void confine(const std::string& folder, const std::vector<std::string>& readable = {});

// The folders fontconfig reads its configuration, caches and fonts from.
std::vector<std::string> font_folders();

}  // namespace morvex
