/*
 * Readies the program before any window exists. The locale and the catalogue come first, because
 * info_text translates the usage text through gettext; the argument words are then checked for a
 * lone information option, and its text is returned for the caller to print.
 */
#include "intake/startup.h"

#include <libintl.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "helpers/runner.h"

namespace torbelk {

std::vector<std::string> argument_words(int argc, const char* const* argv) {
  // The range stops before the null pointer that closes argv, from which no string could be built.
  return std::vector<std::string>(argv, argv + argc);
}

InfoRequest info_request(const std::vector<std::string>& words) {
  struct stat st;
  // The count is tested first, so words[1] exists when stat reads it. A directory of that name
  // also counts as found.
  if (words.size() != 2 || stat(words[1].c_str(), &st) == 0) return InfoRequest::kNone;
  if (words[1] == "--help") return InfoRequest::kHelp;
  if (words[1] == "--version") return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

std::string info_text(InfoRequest request) {
  if (request == InfoRequest::kVersion) return "torbelk " TORBELK_VERSION "\n";
  return (
      // TRANSLATORS: the text of --help; keep the program and option names.
      gettext("Usage: torbelk PICTURE...\n"
              "Measures every picture, opens a small window to choose an output type and a\n"
              "width, and has morvex convert each picture. Every output is written beside its\n"
              "picture, named after it with the new size and type.\n"
              "\n"
              "  --help     show this text and end\n"
              "  --version  show the version and end\n"));
}

int set_up_locale_and_catalogue() {
  std::setlocale(LC_ALL, "");
  if (bindtextdomain(TORBELK_DOMAIN, TORBELK_LOCALEDIR) == nullptr ||
      textdomain(TORBELK_DOMAIN) == nullptr) {
    // gettext fails here only when it cannot keep the folder's name (out of memory);
    // errno says so.
    report_failure(std::string("cannot set up the message catalogue ") + TORBELK_DOMAIN + " in " +
                       TORBELK_LOCALEDIR,
                   std::strerror(errno));
    return kErrMemory;
  }
  // The 1 replaces a value the environment already holds.
  setenv("OUTPUT_CHARSET", "UTF-8", 1);
  return 0;
}

}  // namespace torbelk
