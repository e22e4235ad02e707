// An AV1 decoder for libheif that outputs the layer a layered AVIF selects.
#pragma once

#include <cstdint>

#include "heif_api.h"

namespace morvex {

// Registers the decoder with libheif where libdav1d can be found. It stands in for
// libheif's own AV1 decoder while a HEIF picture is being decoded (see below), layered or
// not: libheif's own starts a dav1d thread for every CPU.
void use_layered_av1_decoder(const HeifApi& api);

// The next AV1 pictures decoded go to this decoder: decode them at operating point
// `operating_point` (an a1op property's, else 0) and output the spatial layer `layer`
// (an lsel property's layer id), or, with kHighestLayer, the highest one decoded.
inline constexpr uint32_t kHighestLayer = 0xFFFF;
void decode_av1_layers(int operating_point, uint32_t layer);

// From now on AV1 pictures are left to libheif's own decoder again.
void stop_decoding_av1_layers();

}  // namespace morvex
