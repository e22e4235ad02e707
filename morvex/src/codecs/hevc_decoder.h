// An HEVC decoder for libheif that decodes each picture on several threads.
#pragma once

#include "heif_api.h"

namespace morvex {

// Registers the decoder with libheif, in place of its own, where libde265 can be found;
// otherwise libheif's own stays. Called once, before any picture is decoded.
void use_threaded_hevc_decoder(const HeifApi& api);

// Threads each HEVC picture (or tile) is decoded on from now on, at least 1.
void set_hevc_threads(int threads);

}  // namespace morvex
