// Start-up: the locale, the message catalogue, and the argument words.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// Joins the argument vector into one line: an argument holding a space or a
// TAB is wrapped in double quotes (nothing inside escaped), arguments are
// separated by one space.
Text join_arguments(int argc, const char* const* argv);

// Splits the joined line at every single space into the argument words
// state.Arg, and sets state.ArgSz.
void split_arguments(const Text& joined);

// Locale from the environment, the catalogue bound and selected, and
// OUTPUT_CHARSET set to UTF-8 for the program and every command it runs.
// A catalogue that cannot be set up ends the program with status 6.
void set_up_locale_and_catalogue();

}  // namespace torbelk
