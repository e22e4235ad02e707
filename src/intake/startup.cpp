#include "intake/startup.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "helpers/shell.h"
#include "helpers/state.h"

namespace torbelk {

Text join_arguments(int argc, const char* const* argv) {
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.find_first_of(" \t") != std::string_view::npos) {
      joined += '"';
      joined += arg;
      joined += '"';
    } else {
      joined += arg;
    }
    if (i + 1 < argc) joined += ' ';
  }
  return Text(std::move(joined));
}

void split_arguments(const Text& joined) {
  state.Arg = split(joined, ' ');
  state.ArgSz = static_cast<int>(state.Arg.size());
}

void set_up_locale_and_catalogue() {
  std::setlocale(LC_ALL, "");
  if (bindtextdomain(TORBELK_DOMAIN, TORBELK_LOCALEDIR) == nullptr ||
      textdomain(TORBELK_DOMAIN) == nullptr) {
    fail_statement("OPTION INTERNATIONAL", 11, "torbelk", kErrMemory);
  }
  setenv("OUTPUT_CHARSET", "UTF-8", 1);
}

}  // namespace torbelk
