// The installed program with its installed message catalogue: the window
// title follows the user's language, and the grid labels stay the values they
// stand for, so a conversion chosen with them writes the same file in any
// language. Runs the torbelk and morvex installed in the test prefix.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/process.h"
#include "support/xvfb.h"

namespace {

using testing_support::click_at;
using testing_support::make_picture;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kPrefix = DESKTOP_PREFIX;

struct Language {
  const char* name;
  std::optional<std::string> language;  // LANGUAGE, or unset
  std::string title;
};

void PrintTo(const Language& l, std::ostream* os) {
  *os << l.name;
}

class DesktopTranslation : public ::testing::TestWithParam<Language> {};

TEST_P(DesktopTranslation, TitleFollowsLanguageAndGridLabelsStayValues) {
  const Language& lang = GetParam();
  testing_support::Xvfb x;
  TempDir home, pics;
  make_picture("640x480", pics / "a.png");

  RunOptions o;
  o.env["DISPLAY"] = x.display();
  o.env["GTK2_RC_FILES"] = "/dev/null";
  o.env["HOME"] = home.path();
  o.env["PATH"] = testing_support::path_with(kPrefix + "/bin");
  o.env["LC_ALL"] = std::nullopt;
  o.env["LC_MESSAGES"] = std::nullopt;
  o.env["LANG"] = "C.UTF-8";
  o.env["LANGUAGE"] = lang.language;
  o.display = x.display();
  // Read the title, then jpg, 128 and Convert.
  o.gui_steps = {{"getwindowname", "%W"}, click_at(20, 62), click_at(147, 37), click_at(42, 227)};
  RunResult r = run({kPrefix + "/bin/torbelk", pics / "a.png"}, o);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.gui_out, lang.title + "\n");
  EXPECT_NE(r.out.find(">>>  File:  " + pics / "a_128x96.jpg\n"), std::string::npos) << r.out;
  RunResult shape = run({"identify-im6.q16", "-format", "%m %wx%h", pics / "a_128x96.jpg"});
  EXPECT_EQ(shape.out, "JPEG 128x96") << shape.err;
}

INSTANTIATE_TEST_SUITE_P(, DesktopTranslation,
                         ::testing::Values(Language{"German", "de", " TorBelk Bildwandler"},
                                           Language{"Untranslated", std::nullopt, " TorBelk"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
