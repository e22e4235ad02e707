// Start-up: the locale, the message catalogue, and the argument words.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// The argument vector as words, exactly as the system hands it over: one
// word per argument, argument 0 (the program's name) included. An empty
// argument stays an empty word.
TextList argument_words(int argc, const char* const* argv);

// What a start with a lone "--help" or "--version" asks for, when no file of
// that name exists (a picture of that name is still converted).
enum class InfoRequest { kNone, kHelp, kVersion };
InfoRequest info_request(const TextList& words);

// The usage text or the version line, each ending with a line end.
Text info_text(InfoRequest request);

// Locale from the environment, the catalogue bound and selected, and
// OUTPUT_CHARSET set to UTF-8 for the program and every command it runs.
// A catalogue that cannot be set up ends the program with status 6.
void set_up_locale_and_catalogue();

}  // namespace torbelk
