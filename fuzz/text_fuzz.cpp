// The text helpers on arbitrary texts and positions, against what each
// promises: no read outside a text, positions within it or 0, results never
// absent where the helpers say so.
#include <cmath>
#include <string>

#include "helpers/text.h"
#include "input.h"

using torbelk::Text;

namespace {

// Non-overlapping occurrences, left to right, as replace() counts them.
size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void check_searches(const Text& text, const Text& search, int start) {
  const std::string& s = text.bytes();
  const std::string& f = search.bytes();
  const int at = torbelk::instr(text, search, start);
  FUZZ_CHECK(at >= 0 && at <= text.length());
  if (at > 0) {
    FUZZ_CHECK(at >= start);
    FUZZ_CHECK(s.compare(static_cast<size_t>(at - 1), f.size(), f) == 0);
  } else if (!text.absent() && !search.absent() && !f.empty() && start >= 1 &&
             start <= text.length()) {
    FUZZ_CHECK(s.find(f, static_cast<size_t>(start - 1)) == std::string::npos);
  }
  const int last = torbelk::instrrev(text, search);
  FUZZ_CHECK(last >= 0 && last <= text.length());
  if (last > 0) {
    FUZZ_CHECK(s.compare(static_cast<size_t>(last - 1), f.size(), f) == 0);
    FUZZ_CHECK(s.find(f, static_cast<size_t>(last)) == std::string::npos);
  }
}

void check_cuts(const Text& text, int start, int length) {
  const std::string& s = text.bytes();
  const Text m = torbelk::mid(text, start, length);
  FUZZ_CHECK(!m.absent());
  FUZZ_CHECK(m.length() <= text.length());
  if (start >= 1 && start <= text.length()) {
    FUZZ_CHECK(s.compare(static_cast<size_t>(start - 1), m.bytes().size(), m.bytes()) == 0);
    if (length >= 0) FUZZ_CHECK(m.length() <= length);
  }
  const Text l = torbelk::left(text, start);
  FUZZ_CHECK(l.absent() == text.absent());
  FUZZ_CHECK(s.compare(0, l.bytes().size(), l.bytes()) == 0);
  if (start >= 0 && start <= text.length()) FUZZ_CHECK(l.length() == start);
}

void check_rewrites(const Text& text, const Text& search, const Text& with) {
  const std::string& s = text.bytes();
  const Text low = torbelk::lcase(text);
  FUZZ_CHECK(!low.absent() && low.length() == text.length());
  for (char c : low.bytes()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  const Text r = torbelk::replace(text, search, with);
  FUZZ_CHECK(r.absent() == text.absent());
  if (!search.absent() && !with.absent() && !search.bytes().empty()) {
    const size_t n = occurrences(s, search.bytes());
    FUZZ_CHECK(r.bytes().size() == s.size() - n * search.bytes().size() + n * with.bytes().size());
  } else {
    FUZZ_CHECK(r.bytes() == s);
  }

  const Text c = torbelk::chop(text);
  FUZZ_CHECK(c.absent() == text.absent());
  FUZZ_CHECK(s.find(c.bytes()) != std::string::npos);
  if (!c.bytes().empty()) {
    FUZZ_CHECK(!is_white(c.bytes().front()) && !is_white(c.bytes().back()));
  } else {
    for (char ch : s) FUZZ_CHECK(is_white(ch));
  }
}

void check_lists(const Text& text, char delimiter, const Text& other) {
  const std::string& s = text.bytes();
  const torbelk::TextList list = torbelk::split(text, delimiter);
  if (s.empty()) {
    FUZZ_CHECK(list.empty());
  } else {
    size_t delimiters = 0;
    for (char ch : s) delimiters += ch == delimiter;
    FUZZ_CHECK(list.size() == delimiters + 1);
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
      FUZZ_CHECK(!list[i].absent());
      if (i) joined += delimiter;
      joined += list[i].bytes();
    }
    FUZZ_CHECK(joined == s);
  }
  const Text j = torbelk::concat({text, other, "|"});
  FUZZ_CHECK(!j.absent());
  const std::string expect = other.absent() ? s : s + other.bytes() + "|";
  FUZZ_CHECK(j.bytes() == expect);
}

void check_numbers(const Text& text) {
  const double v = torbelk::val(text);
  const Text shown = torbelk::str(v);
  FUZZ_CHECK(!shown.absent() && shown.length() > 0 && shown.length() <= 31);
  int rounded = 7;
  if (torbelk::round_even_i32(v, &rounded)) {
    FUZZ_CHECK(std::fabs(v - rounded) <= 0.5);
  } else {
    FUZZ_CHECK(rounded == 7);
    FUZZ_CHECK(!std::isfinite(v) || v > 2147483647.0 || v < -2147483648.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const int start = in.number() >> in.byte() % 32;  // small positions as often as large
  const int length = in.number() >> in.byte() % 32;
  const char delimiter = static_cast<char>(in.byte());
  const Text text = in.text();
  const Text search = in.text();
  const Text with = in.text();
  check_searches(text, search, start);
  check_cuts(text, start, length);
  check_rewrites(text, search, with);
  check_lists(text, delimiter, search);
  check_numbers(text);
  return 0;
}
