// Colours as the picture is shown. A picture whose samples are not sRGB (a PNG's gAMA
// and cHRM, an embedded ICC profile, a CMYK JPEG's profile) is converted to sRGB with
// lcms2, which is opened with dlopen() only when such a picture turns up, so that every
// other picture starts as fast as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "budget.h"
#include "rows.h"

namespace morvex {

// CIE xy of a white point and of the three primaries (PNG's cHRM).
struct Chromaticities {
  double white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
};

// What a file says about the colours of its samples, beside an ICC profile.
struct Encoding {
  bool srgb = false;      // the file says its samples are sRGB (PNG's sRGB chunk)
  double file_gamma = 0;  // PNG's gAMA: stored = linear ^ file_gamma; 0 when not given
  std::optional<Chromaticities> chromaticities;
};

// True when `encoding` describes samples that differ visibly from sRGB: a gamma more than
// 5% from 1/2.2 (a file that says 0.45455 means sRGB), or primaries or a white point not
// sRGB's.
bool differs_from_srgb(const Encoding& encoding);

// Rows converted to sRGB from the gamma and primaries `encoding` gives (sRGB's primaries
// where it gives none), as 16-bit samples with the same channels (alpha copied). `in`
// itself when the encoding does not differ from sRGB, or lcms2 cannot be loaded.
Rows srgb_from_encoding(Rows in, const Encoding& encoding, Budget& budget);

// Rows converted to sRGB from the ICC profile `icc` (grey or RGB, matching the rows), as
// 16-bit samples with the same channels. `in` itself when the profile is unusable or
// lcms2 cannot be loaded. Sets *converted to say which.
Rows srgb_from_profile(Rows in, const std::vector<uint8_t>& icc, Budget& budget, bool* converted);

// The colour description coded pictures carry, as ITU-T H.273's code points: a HEIF's
// nclx colour box, or an HEVC or AV1 stream's own header where the file has no box.
struct CodedColours {
  int primaries = 2;  // 1 BT.709 (sRGB's), 2 unspecified, 9 BT.2020, 12 Display P3, ...
  int transfer = 2;   // 13 sRGB, 16 PQ, 18 HLG, ...
  int matrix = 2;     // how Y'CbCr was made from R'G'B'
  bool full_range = true;
};

// True when the transfer is high dynamic range: PQ (SMPTE ST 2084) or HLG (ARIB STD-B67).
bool is_hdr(const CodedColours& colours);

// An RGB ICC profile (matrix and curves) equivalent to the primaries and transfer of
// `colours`, to travel with the samples; empty where they are sRGB's (or unspecified,
// taken as sRGB), where the transfer is high dynamic range or unknown, or where lcms2
// cannot be loaded.
std::vector<uint8_t> profile_for_coded(const CodedColours& colours);

// High dynamic range RGB rows (PQ or HLG, in the primaries of `colours`) tone-mapped to
// standard range and converted to 16-bit sRGB, alpha copied: light is decoded to
// display luminance (HLG through its reference display of 1000 cd/m^2), the luminance
// above the knee of BT.2390's roll-off (about 100 cd/m^2) compressed so that 1000 cd/m^2
// reaches 203 cd/m^2, the reference white that becomes sRGB's white, with each pixel's
// colour scaled by its luminance's gain; the matrix lcms2 makes from the primaries to
// sRGB's (white adapted) then takes it to sRGB, clipping colours outside it. `in` itself
// when lcms2 cannot be loaded.
Rows sdr_from_hdr(Rows in, const CodedColours& colours, Budget& budget);

// Opens lcms2 now if converting the colours of the picture in `bytes` may need it (a
// PNG with gAMA, cHRM or iCCP, a JPEG with an ICC profile, any type that may hold a
// profile), for a process that may open no file later. Others do not pay for it.
void load_colour_library_for(std::span<const uint8_t> bytes);

// CMYK samples to 8-bit RGB through a CMYK ICC profile.
class CmykProfile {
 public:
  // Null when the profile is not a usable CMYK profile or lcms2 cannot be loaded.
  // `inverted`: the samples are stored inverted, 0 for full ink (Adobe's CMYK JPEGs).
  static std::unique_ptr<CmykProfile> open(const std::vector<uint8_t>& icc, bool inverted);
  ~CmykProfile();
  CmykProfile(const CmykProfile&) = delete;
  CmykProfile& operator=(const CmykProfile&) = delete;
  // `pixels` pixels of 4 samples each into `rgb`, 3 bytes each.
  void to_rgb(const uint8_t* cmyk, uint8_t* rgb, size_t pixels) const;

 private:
  explicit CmykProfile(void* transform) : transform_(transform) {}
  void* transform_;
};

}  // namespace morvex
