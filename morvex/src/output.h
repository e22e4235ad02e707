// Writing OUT safely. The picture goes into a file without a name in OUT's folder (a
// named temporary one, made afresh, where the file system cannot make unnamed files),
// which is given OUT's name only once it is complete and on disk. The rename replaces the
// name OUT itself: a symbolic link there is replaced, never followed. A failure, or
// SIGINT/SIGTERM/SIGHUP/SIGQUIT, leaves no file behind and an existing OUT untouched; a
// SIGKILL does neither harm where the file has no name until the end.
#pragma once

#include <functional>
#include <string>

#include "sink.h"

namespace morvex {

// Refuses (as a usage error) an OUT that is the same file as IN, through links or not.
void refuse_same_file(const std::string& in, const std::string& out);

// The folder the picture is written in: OUT's own, even where OUT is a symbolic link.
std::string folder_written(const std::string& out);

// Calls `fill` with a sink on the unnamed (or temporary) file, then gives it OUT's name.
// Errors from the file system are write Errors; whatever `fill` throws passes through
// after the file is discarded. While it runs, the stopping signals are held on the calling
// thread and on every thread started meanwhile; they end the process only through
// end_on_stop_signal() or at the end, never half-way through naming the file.
void write_atomically(const std::string& out, const std::function<void(Sink&)>& fill);

// From here on, a stopping signal ends morvex at once, whatever its threads are doing
// (an encoder deep in a library included): a thread that waits for these signals removes
// any named temporary file and ends the process by the signal. Call it inside `fill`,
// after confinement, so that the thread is confined as well.
void end_on_stop_signal();

}  // namespace morvex
