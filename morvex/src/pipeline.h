// A whole conversion, over memory or over files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec_table.h"
#include "stages.h"

namespace morvex {

struct Job {
  FileType type = FileType::kPng;
  uint32_t width = 0;
  uint32_t height = 0;
  int quality = 0;  // within quality_range(type)
};

// The type an output file name asks for, by its extension (any case).
std::optional<FileType> type_from_name(std::string_view path);
const char* type_name(FileType type);
QualityRange quality_range(FileType type);

// Decodes `in`, scales it and turns it upright to job.width x job.height as shown, and
// encodes it into `out`. Throws Error.
void convert(std::span<const uint8_t> in, const Job& job, Sink& out, Budget& budget);

// The same from bytes to bytes, for callers without files.
std::vector<uint8_t> convert_bytes(std::span<const uint8_t> in, const Job& job);

}  // namespace morvex
