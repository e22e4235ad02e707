#include "helpers/text.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace torbelk {

int instr(std::string_view text, std::string_view search, int start) {
  if (search.empty()) return 0;
  if (start <= 0) start = 1;
  if (start > static_cast<int64_t>(text.size())) return 0;
  auto at = text.find(search, static_cast<size_t>(start - 1));
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int instrrev(std::string_view text, std::string_view search) {
  // The whole text is searched; the last occurrence's first byte is also
  // where a left-to-right search with overlaps would stop.
  if (search.empty()) return 0;
  auto at = text.rfind(search);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string mid(std::string_view text, int start, int length) {
  const int64_t size = static_cast<int64_t>(text.size());
  if (start <= 0) return std::string(text);
  if (start > size) return "";
  // A negative length, or one reaching past the end, takes the rest.
  if (length < 0 || static_cast<int64_t>(start) + length > size)
    return std::string(text.substr(static_cast<size_t>(start - 1)));
  return std::string(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length)));
}

std::string left(std::string_view text, int n) {
  if (n < 0 || n > static_cast<int64_t>(text.size())) return std::string(text);
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string lcase(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string replace(std::string_view text, std::string_view search, std::string_view replacement) {
  if (search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at; (at = text.find(search, pos)) != std::string_view::npos;
       pos = at + search.size()) {
    out.append(text, pos, at - pos);
    out += replacement;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string chop(std::string_view text) {
  static constexpr std::string_view kWhite = "\r\n\t ";
  auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(kWhite);
  return std::string(text.substr(first, last - first + 1));
}

std::string str(double number) {
  char buf[32];
  if (number == std::floor(number)) {
    // A whole number goes through a signed 32-bit integer; one that does not
    // fit (an infinity included) becomes the smallest such integer.
    int32_t whole = std::numeric_limits<int32_t>::min();
    if (number >= -2147483648.0 && number <= 2147483647.0) whole = static_cast<int32_t>(number);
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(whole));
  } else {
    std::snprintf(buf, sizeof buf, "%g", number);
  }
  return buf;
}

std::vector<std::string> split(std::string_view text, char delimiter) {
  std::vector<std::string> list;
  if (text.empty()) return list;
  size_t pos = 0;
  for (size_t at; (at = text.find(delimiter, pos)) != std::string_view::npos; pos = at + 1)
    list.emplace_back(text.substr(pos, at - pos));
  list.emplace_back(text.substr(pos));
  return list;
}

double val(std::string_view text) {
  // atof stops at the first byte that is no part of a number, a NUL too.
  return std::atof(std::string(text).c_str());
}

void put_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool round_even_i32(double value, int* out) {
  if (!std::isfinite(value)) return false;
  // nearbyint rounds in the default mode: to nearest, halves to even.
  double r = std::nearbyint(value);
  if (r < -2147483648.0 || r > 2147483647.0) return false;
  *out = static_cast<int>(r);
  return true;
}

}  // namespace torbelk
