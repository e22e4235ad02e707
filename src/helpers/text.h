// Text: a byte string that may be absent (never assigned), and the helpers
// that every part of the program cuts, joins and reads texts with.
//
// Positions are 1-based and 0 means "not found". The helpers never fail:
// absent inputs and out-of-range positions have defined results.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace torbelk {

class Text {
 public:
  // A new text is absent until it is first assigned.
  Text() = default;
  Text(std::string s) : value_(std::move(s)), present_(true) {}
  Text(std::string_view s) : value_(s), present_(true) {}
  Text(const char* s) : value_(s ? s : ""), present_(s != nullptr) {}
  Text(const Text&) = default;
  Text(Text&&) noexcept = default;

  // Assignment stores a copy; an absent value is stored as the empty text,
  // so a variable once assigned is never absent again.
  Text& operator=(const Text& other) {
    if (this != &other) value_ = other.value_;
    present_ = true;
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) value_ = std::move(other.value_);
    present_ = true;
    return *this;
  }

  bool absent() const { return !present_; }
  // The bytes; empty for an absent text.
  const std::string& bytes() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  int length() const { return static_cast<int>(value_.size()); }

  // Exact, byte for byte; two absent texts are equal, an absent text equals
  // no present text, not even the empty one.
  friend bool operator==(const Text& a, const Text& b) {
    return a.present_ == b.present_ && a.value_ == b.value_;
  }

 private:
  std::string value_;
  bool present_ = false;
};

using TextList = std::vector<Text>;

int instr(const Text& text, const Text& search, int start);
// The last occurrence in the whole text.
int instrrev(const Text& text, const Text& search);
Text mid(const Text& text, int start, int length);
Text left(const Text& text, int n);
Text lcase(const Text& text);
Text replace(const Text& text, const Text& search, const Text& replacement);
Text chop(const Text& text);
Text str(double number);
Text concat(std::initializer_list<Text> parts);
// Every delimiter separates; empty fields count. An absent or empty text
// gives no entries.
TextList split(const Text& text, char delimiter);
double val(const Text& text);
// The value of an environment variable; the empty text when it is unset.
Text getenv(const char* name);
bool fileexists(const Text& path);
// Writes the text and a line end to standard output, and flushes it.
void put_line(const Text& line);

// Round to the nearest integer, halves to the even neighbour, as a 32-bit
// signed integer. Returns false (and leaves *out alone) when the value is
// not finite or does not fit.
bool round_even_i32(double value, int* out);

}  // namespace torbelk
