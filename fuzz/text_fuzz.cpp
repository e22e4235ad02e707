// The text helpers on arbitrary texts and positions, against what each
// promises: no read outside a text, positions within it or 0, the pieces
// found where they are said to be.
#include <cmath>
#include <string>

#include "helpers/text.h"
#include "input.h"

namespace {

// Non-overlapping occurrences, left to right, as replace() counts them.
size_t occurrences(const std::string& s, const std::string& what) {
  // Needs a non-empty what: at + 0 would find the same place again and never end. "aa" in "aaaa"
  // counts 2, in "aaa" 1.
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The helpers count positions in int, so the checks compare in int too. A text has to stay below 2
// GiB for the cast to hold.
int length_of(const std::string& s) {
  return static_cast<int>(s.size());
}

void check_searches(const std::string& s, const std::string& f, int start) {
  // Positions count from 1 and 0 means not found, so a result at stands for index at - 1. The
  // range check comes first because compare() throws on an index past the end.
  const int at = torbelk::instr(s, f, start);
  FUZZ_CHECK(at >= 0 && at <= length_of(s));
  if (at > 0) {
    FUZZ_CHECK(at >= start);
    FUZZ_CHECK(s.compare(static_cast<size_t>(at - 1), f.size(), f) == 0);
  } else if (!f.empty() && start >= 1 && start <= length_of(s)) {
    FUZZ_CHECK(s.find(f, static_cast<size_t>(start - 1)) == std::string::npos);
  }
  const int last = torbelk::instrrev(s, f);
  FUZZ_CHECK(last >= 0 && last <= length_of(s));
  if (last > 0) {
    FUZZ_CHECK(s.compare(static_cast<size_t>(last - 1), f.size(), f) == 0);
    // Index last is one past the start of the match, so overlapping later matches count too: for
    // "aa" in "aaa" the answer must be 2. An empty f would be found here, so instrrev has to give
    // 0 for it.
    FUZZ_CHECK(s.find(f, static_cast<size_t>(last)) == std::string::npos);
  }
}

void check_cuts(const std::string& s, int start, int length) {
  const std::string m = torbelk::mid(s, start, length);
  FUZZ_CHECK(m.size() <= s.size());
  // With a start outside the text only the bound on the size is checked. A negative length sets no
  // bound of its own, but the piece must still be the text found at start.
  if (start >= 1 && start <= length_of(s)) {
    FUZZ_CHECK(s.compare(static_cast<size_t>(start - 1), m.size(), m) == 0);
    if (length >= 0) FUZZ_CHECK(length_of(m) <= length);
  }
  const std::string l = torbelk::left(s, start);
  FUZZ_CHECK(s.compare(0, l.size(), l) == 0);
  // Here start serves as the count of characters: left("abc", 2) must have exactly 2.
  if (start >= 0 && start <= length_of(s)) FUZZ_CHECK(length_of(l) == start);
}

void check_rewrites(const std::string& s, const std::string& search, const std::string& with) {
  const std::string low = torbelk::lcase(s);
  FUZZ_CHECK(low.size() == s.size());
  for (char c : low) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  const std::string r = torbelk::replace(s, search, with);
  if (!search.empty()) {
    const size_t n = occurrences(s, search);
    // The pieces taken out never overlap, so the subtraction cannot wrap. "aXbX" with X turned
    // into "yz" gives 4 - 2 + 4 = 6.
    FUZZ_CHECK(r.size() == s.size() - n * search.size() + n * with.size());
  } else {
    FUZZ_CHECK(r == s);
  }

  const std::string c = torbelk::chop(s);
  FUZZ_CHECK(s.find(c) != std::string::npos);
  if (!c.empty()) {
    FUZZ_CHECK(!is_white(c.front()) && !is_white(c.back()));
  } else {
    for (char ch : s) FUZZ_CHECK(is_white(ch));
  }
}

void check_lists(const std::string& s, char delimiter) {
  const std::vector<std::string> list = torbelk::split(s, delimiter);
  if (s.empty()) {
    FUZZ_CHECK(list.empty());
    return;
  }
  size_t delimiters = 0;
  for (char ch : s) delimiters += ch == delimiter;
  // Empty pieces count: "a,,b" split at the comma gives 3. Only the empty text gives no piece at
  // all, which is why it returned above.
  FUZZ_CHECK(list.size() == delimiters + 1);
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) joined += delimiter;
    joined += list[i];
  }
  FUZZ_CHECK(joined == s);
}

void check_numbers(const std::string& s) {
  const double v = torbelk::val(s);
  const std::string shown = torbelk::str(v);
  FUZZ_CHECK(!shown.empty() && shown.size() <= 31);
  // A marker: when the rounding refuses v, it must leave the 7 untouched.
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
  // The shift stays within 0 to 31, which is defined for a 32-bit number. The order of these reads
  // decides what a saved input means, so changing it changes every saved case.
  const int start = in.number() >> in.byte() % 32;  // small positions as often as large
  const int length = in.number() >> in.byte() % 32;
  const char delimiter = static_cast<char>(in.byte());
  const std::string text = in.bytes();
  const std::string search = in.bytes();
  const std::string with = in.bytes();
  check_searches(text, search, start);
  check_cuts(text, start, length);
  check_rewrites(text, search, with);
  check_lists(text, delimiter);
  check_numbers(text);
  return 0;
}
