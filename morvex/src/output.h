// Writing OUT safely: into a temporary file in OUT's own folder, renamed over OUT only
// once complete. A failure, or SIGINT/SIGTERM/SIGHUP, removes the temporary file and
// leaves an existing OUT untouched.
#pragma once

#include <functional>
#include <string>

#include "sink.h"

namespace morvex {

// Refuses (as a usage error) an OUT that is the same file as IN, through links or not.
void refuse_same_file(const std::string& in, const std::string& out);

// The folder the temporary file and OUT are made in (a symbolic link's target's).
std::string folder_written(const std::string& out);

// Calls `fill` with a sink on the temporary file, then renames it into place. Errors
// from the file system are write Errors; whatever `fill` throws passes through after
// the temporary file is removed.
void write_atomically(const std::string& out, const std::function<void(Sink&)>& fill);

}  // namespace morvex
