// The text helpers that the rules written in their terms use: reading
// mediainfo's report at its column, the type and output name out of a path,
// the numbers printed in the report.
//
// Positions are 1-based and 0 means "not found". The helpers never fail:
// out-of-range positions have defined results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torbelk {

// Where search first occurs in text at or after position start (below 1
// counts as 1); 0 when it does not, or when search is empty.
int instr(std::string_view text, std::string_view search, int start);
// The last occurrence in the whole text.
int instrrev(std::string_view text, std::string_view search);
// length bytes from position start (a start below 1 takes the whole text; a
// negative length, or one past the end, takes the rest).
std::string mid(std::string_view text, int start, int length);
// The first n bytes (all of them for a negative n or one past the end).
std::string left(std::string_view text, int n);
// ASCII letters in small letters.
std::string lcase(std::string_view text);
// Every occurrence of search replaced, left to right; an empty search
// replaces nothing.
std::string replace(std::string_view text, std::string_view search, std::string_view replacement);
// Without the spaces, tabs and line ends at either end.
std::string chop(std::string_view text);
// A whole number as a 32-bit integer prints (one that does not fit, an
// infinity included, as the smallest such integer), any other as %g does.
std::string str(double number);
// Every delimiter separates; empty fields count. An empty text gives no
// entries.
std::vector<std::string> split(std::string_view text, char delimiter);
// The number the text starts with (as atof reads it); 0 when none.
double val(std::string_view text);
// Writes the text and a line end to standard output, and flushes it.
void put_line(std::string_view line);

// Round to the nearest integer, halves to the even neighbour, as a 32-bit
// signed integer. Returns false (and leaves *out alone) when the value is
// not finite or does not fit.
bool round_even_i32(double value, int* out);

}  // namespace torbelk
