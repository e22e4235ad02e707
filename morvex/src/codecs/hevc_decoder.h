// An HEVC decoder for libheif that decodes each picture on several threads.
#pragma once

#include <optional>

#include "colour_space.h"
#include "heif_api.h"

namespace morvex {

// Registers the decoder with libheif, in place of its own, where libde265 can be found;
// otherwise libheif's own stays. Called once, before any picture is decoded.
void use_threaded_hevc_decoder(const HeifApi& api);

// Worker threads libde265 starts for each HEVC picture (or tile) decoded from now on,
// beside the thread that asks; below 2, none (one alone only adds a hand-over).
void set_hevc_threads(int threads);

// The colour description the stream of the last HEVC picture (or tile) decoded gives,
// nothing before the first. libheif converts by its range and matrix but hands the
// decoded picture on without it where the file has no colour box of its own, so the
// primaries and transfer are read here.
std::optional<CodedColours> last_hevc_stream_colours();
// Forgets it, before another picture is decoded.
void forget_hevc_stream_colours();

}  // namespace morvex
