#include "intake/startup.h"

#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "helpers/runner.h"

namespace torbelk {

TextList argument_words(int argc, const char* const* argv) {
  TextList words;
  for (int i = 0; i < argc; ++i) words.push_back(Text(argv[i]));
  return words;
}

InfoRequest info_request(const TextList& words) {
  if (words.size() != 2 || fileexists(words[1])) return InfoRequest::kNone;
  if (words[1] == Text("--help")) return InfoRequest::kHelp;
  if (words[1] == Text("--version")) return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

Text info_text(InfoRequest request) {
  if (request == InfoRequest::kVersion) return Text("torbelk " TORBELK_VERSION "\n");
  return Text(
      // TRANSLATORS: the text of --help; keep the program and option names.
      gettext("Usage: torbelk PICTURE...\n"
              "Measures every picture, opens a small window to choose an output type and a\n"
              "width, and has morvex convert each picture. Every output is written beside its\n"
              "picture, named after it with the new size and type.\n"
              "\n"
              "  --help     show this text and end\n"
              "  --version  show the version and end\n"));
}

void set_up_locale_and_catalogue() {
  std::setlocale(LC_ALL, "");
  if (bindtextdomain(TORBELK_DOMAIN, TORBELK_LOCALEDIR) == nullptr ||
      textdomain(TORBELK_DOMAIN) == nullptr) {
    // gettext fails here only when it cannot keep the folder's name (out of memory);
    // errno says so.
    fail_because(std::string("cannot set up the message catalogue ") + TORBELK_DOMAIN + " in " +
                     TORBELK_LOCALEDIR,
                 std::strerror(errno), kErrMemory);
  }
  setenv("OUTPUT_CHARSET", "UTF-8", 1);
}

}  // namespace torbelk
