#include "helpers/text.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace torbelk {

int instr(const Text& text, const Text& search, int start) {
  if (text.absent() || search.absent() || search.bytes().empty()) return 0;
  if (start <= 0) start = 1;
  if (start > text.length()) return 0;
  auto at = text.bytes().find(search.bytes(), static_cast<size_t>(start - 1));
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

int instrrev(const Text& text, const Text& search) {
  // The whole text is searched; the last occurrence's first byte is also
  // where a left-to-right search with overlaps would stop.
  if (text.absent() || search.absent() || search.bytes().empty()) return 0;
  auto at = text.bytes().rfind(search.bytes());
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

Text mid(const Text& text, int start, int length) {
  if (text.absent()) return Text("");
  const std::string& s = text.bytes();
  const int64_t size = static_cast<int64_t>(s.size());
  if (start <= 0) return Text(s);
  if (start > size) return Text("");
  // A negative length, or one reaching past the end, takes the rest.
  if (length < 0 || static_cast<int64_t>(start) + length > size) {
    return Text(s.substr(static_cast<size_t>(start - 1)));
  }
  return Text(s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length)));
}

Text left(const Text& text, int n) {
  if (text.absent()) return text;
  if (n < 0 || n > text.length()) return Text(text.bytes());
  return Text(text.bytes().substr(0, static_cast<size_t>(n)));
}

Text lcase(const Text& text) {
  if (text.absent()) return Text("");
  std::string s = text.bytes();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text(std::move(s));
}

Text replace(const Text& text, const Text& search, const Text& replacement) {
  if (text.absent() || search.absent() || replacement.absent()) return text;
  const std::string& s = text.bytes();
  const std::string& from = search.bytes();
  if (s.empty() || from.empty()) return text;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out += replacement.bytes();
  }
  out.append(s, pos, std::string::npos);
  return Text(std::move(out));
}

Text chop(const Text& text) {
  if (text.absent()) return text;
  static constexpr std::string_view kWhite = "\r\n\t ";
  const std::string& s = text.bytes();
  auto first = s.find_first_not_of(kWhite);
  if (first == std::string::npos) return Text("");
  auto last = s.find_last_not_of(kWhite);
  return Text(s.substr(first, last - first + 1));
}

Text str(double number) {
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
  return Text(buf);
}

Text concat(std::initializer_list<Text> parts) {
  std::string out;
  bool first = true;
  for (const Text& part : parts) {
    // An absent later part ends the join; an absent first part counts as empty.
    if (part.absent() && !first) break;
    out += part.bytes();
    first = false;
  }
  return Text(std::move(out));
}

TextList split(const Text& text, char delimiter) {
  TextList list;
  if (text.absent() || text.bytes().empty()) return list;
  const std::string& s = text.bytes();
  size_t pos = 0;
  for (size_t at; (at = s.find(delimiter, pos)) != std::string::npos; pos = at + 1) {
    list.emplace_back(s.substr(pos, at - pos));
  }
  list.emplace_back(s.substr(pos));
  return list;
}

double val(const Text& text) {
  if (text.absent()) return 0;
  return std::atof(text.c_str());
}

Text getenv(const char* name) {
  const char* v = std::getenv(name);
  return Text(v ? v : "");
}

bool fileexists(const Text& path) {
  struct stat st;
  return !path.absent() && stat(path.c_str(), &st) == 0;
}

void put_line(const Text& line) {
  std::fwrite(line.c_str(), 1, line.bytes().size(), stdout);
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
