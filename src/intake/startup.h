// Start-up: the locale, the message catalogue, and the argument words.
#pragma once

#include <string>
#include <vector>

namespace torbelk {

// The argument vector as words, exactly as the system hands it over: one
// word per argument, argument 0 (the program's name) included. An empty
// argument stays an empty word.
std::vector<std::string> argument_words(int argc, const char* const* argv);

// What a start with a lone "--help" or "--version" asks for, when no file of
// that name exists (a picture of that name is still converted).
enum class InfoRequest { kNone, kHelp, kVersion };
InfoRequest info_request(const std::vector<std::string>& words);

// The usage text or the version line, each ending with a line end.
std::string info_text(InfoRequest request);

// Locale from the environment, the catalogue bound and selected, and
// OUTPUT_CHARSET set to UTF-8 for the program and every command it runs.
// A catalogue that cannot be set up is told on standard error (what failed
// and why), and the status the program then ends with is returned (6);
// else 0.
int set_up_locale_and_catalogue();

}  // namespace torbelk
