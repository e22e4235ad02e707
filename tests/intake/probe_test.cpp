#include "intake/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helpers/picture_path.h"
#include "support/program_run.h"

namespace torbelk {
namespace {

using testing_support::make_picture;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_script;

// A mediainfo line: the value starts 43 bytes after the label's first letter.
std::string report_line(const std::string& label, const std::string& value) {
  return label + std::string(41 - label.size(), ' ') + ": " + value + "\n";
}

TEST(ProbeLogicTest, TypeOfPath) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/p/a.png", "png"}, {"/p/A.PNG", "png"}, {"/p/x.tar.XPM", "xpm"}, {"/p/photo.", "null"},
      {"/a.b/pic", ""},    {"/home/u/pic", ""}, {"../nodot", ""},        {"d.x/a.B", "b"},
      {"d.x/y.", "null"},  {"pic", ""},         {".hidden", "hidden"},   {"a.JpEg", "jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(type_of_path(c.path).bytes(), c.type);
  }
}

TEST(ProbeLogicTest, ReportValue) {
  std::string report = "General\n" + report_line("Complete name", "/p/a.png") + "\nImage\n" +
                       report_line("Width", "1 920 pixels") + report_line("Height", "1 080 pixels");
  EXPECT_EQ(report_value(report, "Width").bytes(), "1920");
  EXPECT_EQ(report_value(report, "Height").bytes(), "1080");
  EXPECT_EQ(report_value("", "Width").bytes(), "");
  EXPECT_EQ(report_value("Width : 12 pixels", "Width").bytes(), "");  // too short
  // No label: taken from byte 43 of the whole report up to the first " pixels".
  std::string unlabelled = std::string(42, '.') + "7 7 pixels and more";
  EXPECT_EQ(report_value(unlabelled, "Width").bytes(), "77");
  EXPECT_EQ(report_value(std::string(60, '.'), "Width").bytes(), "");
}

TEST(ProbeLogicTest, XpmSize) {
  struct Case {
    const char* line;
    const char* w;
    const char* h;
  } cases[] = {{"48 32 16 1", "48", "32"},
               {"48  32 16 1", "48", ""},
               {"48", "", ""},
               {"", "", ""},
               {"48 32", "48", "32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Text w, h;
    xpm_size(c.line, &w, &h);
    EXPECT_EQ(w.bytes(), c.w);
    EXPECT_EQ(h.bytes(), c.h);
  }
}

// The real program on real pictures, under a private X server.
class ProbeRun : public testing_support::ProgramRun {
 protected:
  // Options with a fake mediainfo first on PATH that prints `report` and
  // records its arguments.
  RunOptions fake_mediainfo(const std::string& report) {
    write_file(dir_ / "report", report);
    write_script(dir_ / "bin/mediainfo", "for a; do printf '[%s]' \"$a\"; done >> '" +
                                             dir_ / "calls" + "'\necho >> '" + dir_ / "calls" +
                                             "'\ncat '" + dir_ / "report" + "'\n");
    RunOptions o = options();
    o.env["PATH"] = testing_support::path_with(dir_ / "bin");
    return o;
  }
  void SetUp() override { std::filesystem::create_directory(dir_ / "bin"); }

  TempDir dir_;
};

std::string block(const std::string& path, const std::string& info) {
  return "<<<  File:  " + path + "\n<<<  Info:  " + info + "\n\n";
}

TEST_F(ProbeRun, RealPicturesPrintTheExactReport) {
  make_picture("640x480", dir_ / "a.png");
  auto r = run({TORBELK_BIN, dir_ / "a.png"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "640 x 480   1.33333   png"));

  make_picture("1920x1080", dir_ / "Big.JPG");
  make_picture("100x100", dir_ / "sq.jpeg");
  r = run({TORBELK_BIN, dir_ / "Big.JPG"}, options());
  EXPECT_EQ(r.out, "\n" + block(dir_ / "Big.JPG", "1920 x 1080   1.77778   jpg"));
  r = run({TORBELK_BIN, dir_ / "sq.jpeg"}, options());
  EXPECT_EQ(r.out, "\n" + block(dir_ / "sq.jpeg", "100 x 100   1   jpeg"));
}

TEST_F(ProbeRun, XpmIsMeasuredWithSedInEitherCase) {
  make_picture("48x32", dir_ / "icon.xpm");
  make_picture("17x5", dir_ / "ICON.XPM");
  auto r = run({TORBELK_BIN, dir_ / "icon.xpm", dir_ / "ICON.XPM"}, fake_mediainfo(""));
  EXPECT_EQ(r.out, "\n" + block(dir_ / "icon.xpm", "48 x 32   0   xpm") +
                       block(dir_ / "ICON.XPM", "17 x 5   0   xpm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls")) << "mediainfo ran for an XPM";

  // A values line without a second field, and a file with no values line.
  write_file(dir_ / "one.xpm", "/* XPM */\n\"48\",\n");
  write_file(dir_ / "none.xpm", "not a picture\n");
  r = run({TORBELK_BIN, dir_ / "one.xpm", dir_ / "none.xpm"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n" + block(dir_ / "one.xpm", " x    0   xpm") +
                       block(dir_ / "none.xpm", " x    0   xpm"));
}

TEST_F(ProbeRun, SeveralPicturesAndMissingWords) {
  make_picture("640x480", dir_ / "a.png");
  make_picture("48x48", dir_ / "b.png");
  auto r = run({TORBELK_BIN, dir_ / "a.png", dir_ / "nope.png", dir_ / "b.png"}, options());
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "640 x 480   0   png") +
                       block(dir_ / "b.png", "48 x 48   0   png"));
  r = run({TORBELK_BIN, dir_ / "nope.png"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(ProbeRun, FakeReportsCutExactly) {
  std::string padding;
  for (int i = 0; i < 20; ++i) padding += report_line("Padding " + std::to_string(i), "x");
  struct Case {
    std::string report, info;
  } cases[] = {
      // Longer than one 512-byte read, values grouped by spaces.
      {"General\n" + padding + "Image\n" + report_line("Width", "1 920 pixels") +
           report_line("Height", "1 080 pixels") + padding,
       "1920 x 1080   1.77778   png"},
      {report_line("Height", "0 pixels") + report_line("Width", "64 pixels"),
       "64 x 0   -2147483648   png"},
      // No labels: both values come from byte 43 of the report.
      {std::string(42, '-') + "33 pixels\n", "33 x 33   1   png"},
      {"", " x    -nan   png"},
  };
  write_file(dir_ / "p.png", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    auto r = run({TORBELK_BIN, dir_ / "p.png"}, fake_mediainfo(c.report));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n" + block(dir_ / "p.png", c.info));
  }
}

TEST_F(ProbeRun, HostileNamesReachTheCommandsAsOneArgument) {
  // No blanks (a blank splits a path into words); each would-be command
  // would leave a file behind.
  std::string name = "a;c$HOME`>x`'q'\"$(>y).png";
  write_file(dir_ / name, "");
  std::string dash = "-x.png";
  write_file(dir_ / dash, "");
  auto o = fake_mediainfo(report_line("Width", "5 pixels") + report_line("Height", "2 pixels"));
  o.cwd = dir_.path();
  auto r = run({TORBELK_BIN, name, dash}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "calls"), "[" + name + "]\n[./-x.png]\n");
  EXPECT_EQ(r.out, "\n" + block(name, "5 x 2   0   png") + block(dash, "5 x 2   0   png"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y"));

  // The same through the real sed, for an XPM.
  std::string xpm = "q'`>z`$(>z);\".xpm";
  make_picture("9x4", dir_ / xpm);
  r = run({TORBELK_BIN, xpm}, o);
  EXPECT_EQ(r.out, "\n" + block(xpm, "9 x 4   2.25   xpm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "z"));
}

TEST_F(ProbeRun, ProportionUsesTheLocaleDecimalSeparator) {
  make_picture("640x480", dir_ / "a.png");
  auto o = options();
  o.env["LC_ALL"] = "de_DE.UTF-8";
  o.env["LOCPATH"] = TEST_LOCALE_DIR;
  auto r = run({TORBELK_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "640 x 480   1,33333   png"));
}

TEST_F(ProbeRun, MissingMediainfoGivesEmptySizes) {
  write_file(dir_ / "p.png", "");
  write_file(dir_ / "q.", "");
  auto o = options();
  o.env["PATH"] = dir_ / "bin";  // sh finds no mediainfo here
  auto r =
      run({"/bin/sh", "-c", "exec \"$0\" \"$@\"", TORBELK_BIN, dir_ / "p.png", dir_ / "q."}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\n" + block(dir_ / "p.png", " x    0   png") + block(dir_ / "q.", " x    0   null"));
  EXPECT_NE(r.err.find("mediainfo"), std::string::npos) << "the shell's complaint reaches stderr";
}

}  // namespace
}  // namespace torbelk

namespace torbelk {
namespace {

// When no process can be made, the runner's failure line ends the program.
TEST_F(ProbeRun, ForkFailureIsReportedWithStatus29) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  make_picture("8x8", dir_ / "a.png");
  chmod(dir_.path().c_str(), 0755);
  // A copy of the program that nobody can reach, wherever the build folder lies (a
  // clone in a folder of mode 0700, as mktemp -d makes, is closed to nobody).
  std::filesystem::copy_file(TORBELK_BIN, dir_ / "torbelk");
  auto o = options();
  o.gui_steps.clear();  // it ends before any window opens
  auto r = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "prlimit",
                "--nproc=1:1", dir_ / "torbelk", dir_ / "a.png"},
               o);
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err,
            "Runtime error: function 'EXEC$': Unable to fork process: Resource temporarily "
            "unavailable\n");
}

}  // namespace
}  // namespace torbelk
