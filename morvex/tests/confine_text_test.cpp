// SVG text drawn confined as unconfined, under the user's own font settings. Apart from
// the confinement test: pango draws text on threads of its own, synchronised through
// GLib, which ThreadSanitizer cannot see into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "same_picture.h"
#include "support.h"

namespace {

using morvex_test::SamePicture;

TEST_F(SamePicture, SvgTextWithTheUsersOwnFontSettings) {
  // The user's fontconfig settings give a family of their own: Liberation Mono.
  const std::filesystem::path home = dir_ / "home";
  std::filesystem::create_directories(home / ".config" / "fontconfig");
  morvex_test::write_bytes(home / ".config" / "fontconfig" / "fonts.conf",
                           "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">"
                           "<fontconfig><alias binding=\"same\"><family>TorbelkTestFace</family>"
                           "<prefer><family>Liberation Mono</family></prefer></alias>"
                           "</fontconfig>");
  morvex_test::write_bytes(dir_ / "text.svg",
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" "
                           "height=\"30\"><text x=\"2\" y=\"22\" font-size=\"20\" "
                           "font-family=\"TorbelkTestFace\">Wim lit</text></svg>");
  const std::vector<std::string> env = {"-u", "XDG_CONFIG_HOME", "HOME=" + home.string(),
                                        "XDG_CACHE_HOME=" + (dir_ / "cache").string()};
  const std::string own = same_both_ways(dir_ / "text.svg", "out.png", 120, 30, env);
  // Without the settings the text is drawn in another font.
  std::filesystem::remove_all(home / ".config");
  EXPECT_TRUE(own != converted(dir_ / "text.svg", "out.png", 120, 30, false, env));
}

}  // namespace
