// XPM as programs write it: a C array of strings, colours as #hex or None. gdk-pixbuf's
// loader took 40 ms for a 960x600 picture of 256 colours (a hash lookup and a getc() per
// character); this reads it in a few. Named colours other than black and white, and
// anything unusual, go to gdk-pixbuf, which knows X11's colour names.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs.h"
#include "xpm.h"

namespace morvex {

std::optional<std::vector<std::string_view>> xpm_strings(Bytes b, size_t wanted,
                                                         bool backslash_literal) {
  std::vector<std::string_view> out;
  const char* p = reinterpret_cast<const char*>(b.data());
  const char* end = p + b.size();
  // The strings are those of the array, after its "{" (a string before it, in a
  // #define say, is not one of them), as gdk-pixbuf and a C compiler read them.
  bool in_array = false;
  while (p < end && out.size() < wanted) {
    if (*p == '/' && p + 1 < end && p[1] == '*') {
      const char* close = static_cast<const char*>(memmem(p + 2, size_t(end - p - 2), "*/", 2));
      if (!close) return std::nullopt;
      p = close + 2;
    } else if (*p == '"') {
      const char* q = p + 1;
      while (q < end && *q != '"' && (backslash_literal || !in_array || *q != '\\')) ++q;
      if (q >= end || *q == '\\') return std::nullopt;  // escapes: left to gdk-pixbuf
      if (in_array) out.emplace_back(p + 1, size_t(q - p - 1));
      p = q + 1;
    } else {
      in_array = in_array || *p == '{';
      ++p;
    }
  }
  if (out.size() < wanted) return std::nullopt;
  return out;
}

XpmValues parse_xpm_values(Bytes bytes) {
  auto header = xpm_strings(bytes, 1);
  if (!header) fail_read("broken XPM: no values line");
  XpmValues v;
  const std::string values((*header)[0]);
  // Four numbers, then perhaps the hot spot's two: a lone fifth is a fault (gdk-pixbuf's
  // reading too).
  long hot_x = 0, hot_y = 0;
  const int fields = std::sscanf(values.c_str(), "%lu %lu %lu %lu %ld %ld", &v.width, &v.height,
                                 &v.colours, &v.chars_per_pixel, &hot_x, &hot_y);
  if (fields != 4 && fields != 6) fail_read("broken XPM: bad values line");
  check_picture_size(v.width, v.height, "XPM");
  // Each colour and each row takes at least a few bytes of the file: that bounds both
  // counts before anything is allocated for them (by us or by gdk-pixbuf).
  const unsigned long cpp = v.chars_per_pixel;
  if (cpp == 0 || cpp > 31 || v.colours == 0 || v.colours > bytes.size() / (cpp + 5) ||
      v.height > bytes.size() / (v.width * cpp + 2))
    fail_read("broken XPM: its header does not fit the file");
  return v;
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RGBA of a colour (a hex value or a name), or nothing for names we do not know.
std::optional<uint32_t> parse_colour(std::string_view s) {
  auto lower = [](std::string_view v, const char* name) {
    if (v.size() != std::strlen(name)) return false;
    for (size_t i = 0; i < v.size(); ++i)
      if ((v[i] | 0x20) != name[i]) return false;
    return true;
  };
  if (lower(s, "none")) return 0u;
  if (lower(s, "black")) return 0xFF000000u;
  if (lower(s, "white")) return 0xFFFFFFFFu;
  if (s.empty() || s[0] != '#' || (s.size() - 1) % 3 != 0 || s.size() < 4 || s.size() > 13)
    return std::nullopt;
  const size_t digits = (s.size() - 1) / 3;
  uint32_t rgba = 0xFF000000u;
  for (size_t k = 0; k < 3; ++k) {
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      const int h = hex(s[1 + k * digits + i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | uint32_t(h);
    }
    // Scale 1 to 4 hex digits to 8 bits.
    const uint32_t top = (1u << (4 * digits)) - 1;
    rgba |= ((v * 255 + top / 2) / top) << (8 * k);
  }
  return rgba;
}

class XpmRows final : public RowSource {
 public:
  XpmRows(std::vector<std::string_view> rows, std::vector<uint32_t> colours,
          std::vector<int32_t> index, size_t cpp, bool alpha)
      : rows_(std::move(rows)), colours_(std::move(colours)), index_(std::move(index)), cpp_(cpp) {
    layout_.width = uint32_t(rows_[0].size() / cpp_);
    layout_.height = uint32_t(rows_.size());
    layout_.channels = alpha ? 4 : 3;
    out_.resize(layout_.row_bytes());
  }

  const uint8_t* next_row() override {
    const std::string_view row = rows_[y_++];
    uint8_t* o = out_.data();
    const int c = layout_.channels;
    for (size_t x = 0; x < layout_.width; ++x, o += c) {
      const auto* key = reinterpret_cast<const uint8_t*>(row.data()) + x * cpp_;
      const int32_t i = index_[cpp_ == 1 ? key[0] : key[0] | key[1] << 8];
      if (i < 0) fail_read("broken XPM: a pixel of a colour it does not define");
      const uint32_t rgba = colours_[size_t(i)];
      o[0] = uint8_t(rgba), o[1] = uint8_t(rgba >> 8), o[2] = uint8_t(rgba >> 16);
      if (c == 4) o[3] = uint8_t(rgba >> 24);
    }
    return out_.data();
  }

 private:
  std::vector<std::string_view> rows_;
  std::vector<uint32_t> colours_;
  std::vector<int32_t> index_;  // colour by the pixel's one or two key characters
  size_t cpp_;
  size_t y_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace

std::optional<Rows> plain_xpm_rows(Bytes bytes) {
  const XpmValues values = parse_xpm_values(bytes);
  const unsigned long w = values.width, h = values.height, n = values.colours,
                      cpp = values.chars_per_pixel;
  if (cpp > 2) return std::nullopt;
  auto all = xpm_strings(bytes, 1 + n + h);
  if (!all) return std::nullopt;
  // A zero byte ends a string where gdk-pixbuf reads it (as in C): left to it.
  for (const std::string_view line : *all)
    if (line.find('\0') != std::string_view::npos) return std::nullopt;

  std::vector<uint32_t> colours;
  std::vector<int32_t> index(cpp == 1 ? 256 : 65536, -1);
  bool alpha = false;
  for (size_t k = 0; k < n; ++k) {
    const std::string_view line = (*all)[1 + k];
    if (line.size() < cpp) fail_read("broken XPM: bad colour line");
    // After the key: pairs of a context (c, m, g4, g, s) and a colour; colour wins.
    std::optional<uint32_t> chosen;
    bool from_c = false;
    std::string_view rest = line.substr(cpp), context;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest = rest.substr(start);
      const size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
      const std::string_view word = rest.substr(0, stop);
      rest = rest.substr(stop);
      if (context.empty()) {
        // Another word where a context belongs: the line is not one we understand, and
        // gdk-pixbuf's reading of it (often a refusal) decides.
        if (word != "c" && word != "m" && word != "g4" && word != "g" && word != "s")
          return std::nullopt;
        context = word;
        continue;
      }
      if (context == "s") {  // a symbolic name, not a colour
      } else if (auto rgba = parse_colour(word)) {
        // The first colour context wins, as in gdk-pixbuf; any other stands in until one.
        if (context == "c" ? !from_c : !chosen) chosen = rgba;
        from_c = from_c || context == "c";
      } else {
        return std::nullopt;  // a colour name: gdk-pixbuf knows them
      }
      context = {};
    }
    // A context with no colour after it: gdk-pixbuf's reading (an empty colour, at times
    // a transparent one) decides.
    if (!chosen || !context.empty()) return std::nullopt;
    alpha = alpha || (*chosen >> 24) != 0xFF;
    const auto* key = reinterpret_cast<const uint8_t*>(line.data());
    index[cpp == 1 ? key[0] : key[0] | key[1] << 8] = int32_t(colours.size());
    colours.push_back(*chosen);
  }
  std::vector<std::string_view> rows(all->begin() + 1 + long(n), all->end());
  for (const std::string_view row : rows)
    if (row.size() < w * cpp) fail_read("broken XPM: a row is too short");
  for (std::string_view& row : rows) row = row.substr(0, w * cpp);
  return std::make_unique<XpmRows>(std::move(rows), std::move(colours), std::move(index), cpp,
                                   alpha);
}

bool xpm_needs_pixbuf(Bytes bytes) {
  try {
    return !plain_xpm_rows(bytes);
  } catch (const Error&) {
    return false;  // refused before gdk-pixbuf would be asked
  }
}

Picture read_xpm(Bytes bytes, const Wanted&, Budget& budget) {
  std::optional<Rows> rows = plain_xpm_rows(bytes);
  if (!rows) return read_pixbuf(bytes, FileType::kXpm, budget);
  return {std::move(*rows), 1, {}};
}

}  // namespace morvex
