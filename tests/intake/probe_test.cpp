#include "intake/probe.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/command_pool.h"
#include "helpers/picture_path.h"
#include "support/heif_grid.h"
#include "support/program_run.h"

namespace torbelk {
namespace {

using testing_support::make_picture;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::RunResult;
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
    EXPECT_EQ(type_of_path(c.path), c.type);
  }
}

TEST(ProbeLogicTest, ReportValue) {
  std::string report = "General\n" + report_line("Complete name", "/p/a.png") + "\nImage\n" +
                       report_line("Width", "1 920 pixels") + report_line("Height", "1 080 pixels");
  EXPECT_EQ(report_value(report, "Width"), "1920");
  EXPECT_EQ(report_value(report, "Height"), "1080");
  EXPECT_EQ(report_value("", "Width"), "");
  EXPECT_EQ(report_value("Width : 12 pixels", "Width"), "");  // too short
  // No label: taken from byte 43 of the whole report up to the first " pixels".
  std::string unlabelled = std::string(42, '.') + "7 7 pixels and more";
  EXPECT_EQ(report_value(unlabelled, "Width"), "77");
  EXPECT_EQ(report_value(std::string(60, '.'), "Width"), "");
  // Only a line that starts with the label and a space: not a file name on
  // the "Complete name" line, nor a longer label.
  std::string hostile =
      "General\n" +
      report_line("Complete name", "/p/Width" + std::string(38, '_') + "1 pixels.gif") +
      report_line("Widths", "9 pixels") + report_line("Width", "64 pixels");
  EXPECT_EQ(report_value(hostile, "Width"), "64");
}

TEST(ProbeLogicTest, ScalerLines) {
  const std::vector<ScalerLine> lines =
      scaler_lines("12 8\nerror: cannot read: the file is empty\n0 5\n3 4\n", 6, "gone");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].measured);
  EXPECT_EQ(lines[0].width + "x" + lines[0].height, "12x8");
  EXPECT_FALSE(lines[1].measured);
  EXPECT_EQ(lines[1].cause, "cannot read: the file is empty");
  EXPECT_FALSE(lines[2].measured);  // a 0 is no size
  EXPECT_EQ(lines[2].cause, "gone");
  EXPECT_TRUE(lines[3].measured);
  // Lines that never came (morvex killed or ended early).
  for (size_t k : {4, 5}) {
    EXPECT_FALSE(lines[k].measured);
    EXPECT_EQ(lines[k].cause, "gone");
  }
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
    const SizeTexts size = xpm_size(c.line);
    EXPECT_EQ(size.width, c.w);
    EXPECT_EQ(size.height, c.h);
  }
}

TEST(ProbeLogicTest, ReportNeedsScaler) {
  const std::string jpeg = "General\n" + report_line("Format", "JPEG") + "\nImage\n" +
                           report_line("Format", "JPEG") + report_line("Width", "40 pixels");
  const std::string gif = "General\n" + report_line("Format", "GIF") + "\nImage\n" +
                          report_line("Format", "GIF") + report_line("Width", "40 pixels");
  const std::string grid = "General\n" + report_line("Format", "heic") + "\nImage #1\n" +
                           report_line("Format", "Grid") + "\nImage #2\n" +
                           report_line("Width", "256 pixels");
  const std::string rotated = "General\n" + report_line("Format", "heic") + "\nImage\n" +
                              report_line("Width", "40 pixels") +
                              report_line("Rotation", "-90\xC2\xB0");
  struct Case {
    const char* what;
    std::string report;
    const char *w, *h;
    bool asks;
  } cases[] = {
      {"a GIF measured", gif, "40", "20", false},
      {"no width", gif, "", "20", true},
      {"no height", gif, "40", "", true},
      {"a height of 0", gif, "40", "0", true},
      {"a width of 00", gif, "00", "20", true},
      {"a width too large to be exact as a number", gif, "9007199254740993", "20", true},
      {"the largest such width", gif, "9007199254740992", "20", false},
      {"a JPEG (its orientation is not reported)", jpeg, "40", "20", true},
      {"a TIFF", "General\n" + report_line("Format", "TIFF"), "40", "20", true},
      {"a PNG (its eXIf orientation is not reported)", "General\n" + report_line("Format", "PNG"),
       "40", "20", true},
      {"a grid of tiles", grid, "256", "256", true},
      {"a rotation", rotated, "40", "20", true},
      {"a format named like JPEG", "General\n" + report_line("Format", "JPEG 2000"), "4", "2",
       false},
      {"a label that only starts like Rotation", gif + report_line("Rotation angle", "90"), "40",
       "20", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report_needs_scaler(c.report, measured_side(c.w), measured_side(c.h)), c.asks);
  }
}

TEST(ProbeLogicTest, ScalerSize) {
  struct Case {
    const char* output;
    bool taken;
    const char *w = "", *h = "";
  } cases[] = {
      {"1280 800\n", true, "1280", "800"},
      {"1 1\n", true, "1", "1"},
      {"1280 800", false},
      {"1280\n", false},
      {"0 800\n", false},
      {"1280 -800\n", false},
      {"1280  800\n", false},
      {"", false},
      {"1280 800\nmore\n", false},
      {"99999999999999999999 800\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::optional<SizeTexts> size = scaler_size(c.output);
    ASSERT_EQ(size.has_value(), c.taken);
    if (size) {
      EXPECT_EQ(size->width + " " + size->height, std::string(c.w) + " " + c.h);
    }
  }
}

// However slowly morvex measures, no more morvex run at once than there
// are CPUs: a big drop starts a morvex for every few pictures mediainfo
// cannot measure, and those must queue, not pile up. Each fake morvex says
// when it ran in the reason it gives for every picture. Run on two CPUs, so
// that mediainfo alone is fast enough to start many.
TEST(ProbeLimits, NoMoreMorvexRunAtOnceThanThereAreCpus) {
  cpu_set_t own, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &two), ++taken;
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  write_script(dir.path() + "/bin/mediainfo", "exit 0\n");
  write_script(dir.path() + "/bin/morvex",
               "shift; from=$(date +%s%N); sleep 1; to=$(date +%s%N)\n"
               "for a; do echo \"error: $from $to\"; done\n");
  const size_t cpus = usable_cpus();
  const size_t runs = cpus + 6;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 16 * runs; ++i) {
    paths.push_back(dir.path() + "/p" + std::to_string(i) + ".jpg");
    write_file(paths.back(), "not a picture");
  }
  const std::string saved_path = std::getenv("PATH");
  setenv("PATH", testing_support::path_with(dir.path() + "/bin").c_str(), 1);
  const std::vector<MeasuredPicture> measured = probe_pictures(paths, false);
  setenv("PATH", saved_path.c_str(), 1);
  sched_setaffinity(0, sizeof own, &own);
  // Each morvex's span, once (it measured 16 pictures), then the most at once.
  std::vector<std::pair<long long, int>> edges;
  for (const MeasuredPicture& p : measured) {
    const std::string& why = p.unreadable;
    const size_t at = why.rfind(": ");
    ASSERT_NE(at, std::string::npos) << why;
    long long from = 0, to = 0;
    ASSERT_EQ(std::sscanf(why.c_str() + at + 2, "%lld %lld", &from, &to), 2) << why;
    if (edges.empty() || edges[edges.size() - 2].first != from) {
      edges.push_back({from, 1});
      edges.push_back({to, -1});
    }
  }
  EXPECT_EQ(edges.size(), 2 * runs);
  std::sort(edges.begin(), edges.end());
  int running = 0, most = 0;
  for (const auto& [when, step] : edges) most = std::max(most, running += step);
  EXPECT_LE(size_t(most), cpus);
}

// The real program on real pictures, under a private X server.
class ProbeRun : public testing_support::ProgramRun {
 protected:
  // Options with a fake mediainfo first on PATH that prints `report` and
  // records its arguments on its standard error, as "mediainfo ran: [arg]..."
  // (a measuring command may not write files).
  RunOptions fake_mediainfo(const std::string& report) {
    write_file(dir_ / "report", report);
    write_script(dir_ / "bin/mediainfo",
                 // One write per call, so that calls side by side do not interleave.
                 "line='mediainfo ran: '; for a; do line=\"$line[$a]\"; done\n"
                 "printf '%s\\n' \"$line\" >&2\n"
                 "cat '" +
                     dir_ / "report" + "'\n");
    RunOptions o = options();
    o.env["PATH"] = testing_support::path_with(dir_ / "bin");
    return o;
  }
  void SetUp() override { std::filesystem::create_directory(dir_ / "bin"); }

  TempDir dir_;
};

// The fake mediainfo's calls in a run's standard error, one line each, in
// sorted order: pictures are measured side by side, so the calls may come in
// any order.
std::string calls(const std::string& err) {
  std::vector<std::string> seen;
  for (size_t at = 0; (at = err.find("mediainfo ran: ", at)) != std::string::npos;) {
    at += 15;
    const size_t end = err.find('\n', at);
    seen.push_back(err.substr(at, end - at) + "\n");
    at = end;
  }
  std::sort(seen.begin(), seen.end());
  std::string joined;
  for (const std::string& call : seen) joined += call;
  return joined;
}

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

// What mediainfo does not measure, or not as shown, morvex does: a WebP (no size in
// the report), a JPEG stored on its side with an EXIF orientation of 6, and of 5, and
// a PNG with one of 6 in its eXIf chunk.
// The report lines are those of a picture of that size.
TEST_F(ProbeRun, MorvexMeasuresWhatMediainfoCannot) {
  write_file(dir_ / "side.jpg", "");
  make_picture("40x20", dir_ / "plain.jpg");
  const std::string jpeg = read_file(dir_ / "plain.jpg");
  for (int orientation : {5, 6}) {
    // An EXIF block recording the orientation, right after the JPEG's SOI.
    const std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                             char(orientation) + std::string(6, '\0');
    const std::string app1 = std::string("Exif\0\0", 6) + tiff;
    write_file(
        dir_ / ("side" + std::to_string(orientation) + ".jpg"),
        jpeg.substr(0, 2) + "\xFF\xE1" + char(0) + char(app1.size() + 2) + app1 + jpeg.substr(2));
  }
  make_picture("30x12", dir_ / "web.webp");
  // A PNG with an eXIf chunk recording orientation 6, right after its header.
  make_picture("40x20", dir_ / "plain.png");
  const std::string png = read_file(dir_ / "plain.png");
  const std::string exif =
      std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06", 20) + std::string(6, '\0');
  const std::string chunk = "eXIf" + exif;
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : chunk) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  crc = ~crc;
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  write_file(dir_ / "side6.png",
             png.substr(0, 33) + be32(uint32_t(exif.size())) + chunk + be32(crc) + png.substr(33));
  struct Case {
    std::string name, info;
  } cases[] = {
      {"web.webp", "30 x 12   2.5   webp"}, {"side6.jpg", "20 x 40   0.5   jpg"},
      {"side5.jpg", "20 x 40   0.5   jpg"}, {"plain.jpg", "40 x 20   2   jpg"},
      {"side6.png", "20 x 40   0.5   png"}, {"plain.png", "40 x 20   2   png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({TORBELK_BIN, dir_ / c.name}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + block(dir_ / c.name, c.info));
    EXPECT_EQ(r.err, "");
  }
  // A file neither can measure keeps mediainfo's empty values; morvex says why.
  auto r = run({TORBELK_BIN, dir_ / "side.jpg"}, options());
  EXPECT_EQ(r.out, "\n" + block(dir_ / "side.jpg", " x    -nan   jpg"));
  EXPECT_NE(r.err.find("morvex: " + dir_ / "side.jpg" + ": cannot read: the file is empty"),
            std::string::npos)
      << r.err;
}

// The pictures people have today, through the real mediainfo and morvex: a JPEG XL
// and an SVG (no size in the report), a HEIC made of tiles as phones write them (the
// report's first size is a tile's), and the same turned by a quarter.
TEST_F(ProbeRun, MorvexMeasuresGridHeicJpegXlAndSvg) {
  const std::string source = dir_ / "source.png";
  ASSERT_EQ(run({"convert-im6.q16", "-size", "768x512", "gradient:red-blue", source}).status, 0);
  testing_support::make_grid_heic(source, dir_ / "grid.heic", dir_.path(),
                                  {3, 2, 256, 700, 500, 0});
  testing_support::make_grid_heic(source, dir_ / "turned.heic", dir_.path(),
                                  {3, 2, 256, 700, 500, 1});
  ASSERT_EQ(run({"cjxl", source, dir_ / "photo.jxl"}).status, 0);
  write_file(dir_ / "logo.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\">"
             "<rect width=\"120\" height=\"80\" fill=\"red\"/></svg>\n");
  struct Case {
    std::string name, info;
  } cases[] = {
      {"grid.heic", "700 x 500   1.4   heic"},
      {"turned.heic", "500 x 700   0.714286   heic"},
      {"photo.jxl", "768 x 512   1.5   jxl"},
      {"logo.svg", "120 x 80   1.5   svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({TORBELK_BIN, dir_ / c.name}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + block(dir_ / c.name, c.info));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProbeRun, XpmIsMeasuredWithSedInEitherCase) {
  make_picture("48x32", dir_ / "icon.xpm");
  make_picture("17x5", dir_ / "ICON.XPM");
  auto fake = fake_mediainfo("");
  fake.steps_after_reports = 2;
  auto r = run({TORBELK_BIN, dir_ / "icon.xpm", dir_ / "ICON.XPM"}, fake);
  EXPECT_EQ(r.out, "\n" + block(dir_ / "icon.xpm", "48 x 32   0   xpm") +
                       block(dir_ / "ICON.XPM", "17 x 5   0   xpm"));
  EXPECT_EQ(r.err.find("mediainfo ran:"), std::string::npos) << "mediainfo ran for an XPM";

  // A values line without a second field, and a file with no values line.
  write_file(dir_ / "one.xpm", "/* XPM */\n\"48\",\n");
  write_file(dir_ / "none.xpm", "not a picture\n");
  auto o = options();
  o.steps_after_reports = 2;
  r = run({TORBELK_BIN, dir_ / "one.xpm", dir_ / "none.xpm"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n" + block(dir_ / "one.xpm", " x    0   xpm") +
                       block(dir_ / "none.xpm", " x    0   xpm"));
}

// Only regular files are pictures: a missing path, an empty argument, a
// folder and named pipes (which would keep mediainfo, sed and morvex waiting
// for a writer for ever) are passed over without being opened, each named on
// standard error, and the window opens for the pictures left.
TEST_F(ProbeRun, OnlyRegularFilesArePictures) {
  make_picture("640x480", dir_ / "a.png");
  make_picture("48x48", dir_ / "b.png");
  std::filesystem::create_directory(dir_ / "folder.png");
  make_picture("20x20", dir_ / "folder.png/inside.png");
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir_ / "pipe.xpm").c_str(), 0600), 0);
  auto o = options();
  o.timeout_seconds = 30;
  o.steps_after_reports = 2;
  auto r = run({TORBELK_BIN, dir_ / "a.png", dir_ / "nope.png", "", dir_ / "pipe.png",
                dir_ / "folder.png", dir_ / "pipe.xpm", dir_ / "b.png"},
               o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "640 x 480   0   png") +
                       block(dir_ / "b.png", "48 x 48   0   png"));
  for (const std::string& line :
       {"torbelk: " + dir_ / "nope.png" + ": no such file; passed over\n",
        std::string("torbelk: : no such file; passed over\n"),
        "torbelk: " + dir_ / "pipe.png" +
            ": not a regular file (a pipe or a device), not a picture; passed over\n",
        "torbelk: " + dir_ / "folder.png" + ": a folder, not a picture; passed over\n",
        "torbelk: " + dir_ / "pipe.xpm" +
            ": not a regular file (a pipe or a device), not a picture; passed over\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;

  // With no picture left there is no window: said on standard error, status 1.
  o.gui_steps.clear();
  for (const char* alone : {"nope.png", "pipe.png", "pipe.xpm", "folder.png"}) {
    SCOPED_TRACE(alone);
    r = run({TORBELK_BIN, dir_ / alone}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_NE(r.err.find("torbelk: no picture to convert\n"), std::string::npos) << r.err;
  }
}

// The first "Width" of mediainfo's report is on its "Complete name" line
// when the file's name holds one: only a line that starts with the label
// gives the value.
TEST_F(ProbeRun, AFileNameCannotSetTheSize) {
  const std::string name =
      "Width" + std::string(38, '_') + "1 pixels Height" + std::string(37, '_') + "1 pixels.gif";
  make_picture("64x48", dir_ / name);
  auto r = run({TORBELK_BIN, dir_ / name}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / name, "64 x 48   1.33333   gif"));
}

// A measuring command that never ends is killed at its time limit and the
// picture is measured by morvex; the window opens.
TEST_F(ProbeRun, AMeasuringCommandThatHangsIsStopped) {
  make_picture("30x20", dir_ / "a.png");
  write_script(dir_ / "bin/mediainfo", "exec sleep 60 2>/dev/null\n");
  auto o = options();
  o.env["PATH"] = testing_support::path_with(dir_ / "bin");
  auto r = run({TORBELK_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "30 x 20   1.5   png"));
  EXPECT_NE(r.err.find("torbelk: " + dir_ / "a.png" + ": measuring took too long; stopped\n"),
            std::string::npos)
      << r.err;
}

// A measuring command that ends but leaves a process behind holding its
// output open is stopped at the time limit all the same: the window opens.
TEST_F(ProbeRun, AMeasuringCommandsLeftoverIsStoppedToo) {
  make_picture("30x20", dir_ / "a.png");
  write_script(dir_ / "bin/mediainfo", "sleep 60 2>/dev/null &\n");
  auto o = options();
  o.env["PATH"] = testing_support::path_with(dir_ / "bin");
  auto r = run({TORBELK_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "30 x 20   1.5   png"));
}

const auto kConvert = testing_support::click_at(42, 227);

// A measuring command that writes without end fills no memory: what is kept
// of it is bounded, the picture is measured by morvex once it is stopped, and
// the lines it wrote past the bound set nothing. Under a data limit far
// below what ten seconds of such output take, the program still measures.
TEST_F(ProbeRun, AMeasuringCommandThatWritesWithoutEndFillsNoMemory) {
  make_picture("30x20", dir_ / "a.png");
  write_script(dir_ / "bin/mediainfo",
               "exec yes 'Width                                    : 1 pixels'\n");
  auto o = options();
  o.env["PATH"] = testing_support::path_with(dir_ / "bin");
#ifdef TORBELK_SANITIZED
  const std::vector<std::string> limit;  // the sanitizer's shadow memory is data too
#else
  const std::vector<std::string> limit = {"prlimit", "--data=1000000000"};
#endif
  std::vector<std::string> argv = limit;
  argv.insert(argv.end(), {TORBELK_BIN, dir_ / "a.png"});
  auto r = run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n" + block(dir_ / "a.png", "30 x 20   1.5   png"));
}

// Every picture's fate is said: a missing path, a folder and a text file
// named .png are named (the last with morvex's own reason) and the run ends
// 1 after the failure window; the pictures convert, an SVG to png.
TEST_F(ProbeRun, EveryPicturesFateIsSaid) {
  make_picture("40x30", dir_ / "a.png");
  std::filesystem::create_directory(dir_ / "folder");
  make_picture("20x20", dir_ / "folder/inside.png");
  write_file(dir_ / "text.png", "just some words\n");
  write_file(dir_ / "logo.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"8\">"
             "<rect width=\"12\" height=\"8\" fill=\"red\"/></svg>\n");
  auto o = options();
  o.gui_steps = {kConvert};
  for (auto& s : testing_support::close_failure_window()) o.gui_steps.push_back(s);
  auto r = run({TORBELK_BIN, dir_ / "a.png", dir_ / "missing.png", dir_ / "folder",
                dir_ / "text.png", dir_ / "logo.svg"},
               o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a_40x30.png"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "logo_12x8.png"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "text_x.png"));
  for (const std::string& line :
       {"torbelk: " + dir_ / "missing.png" + ": no such file; passed over\n",
        "torbelk: " + dir_ / "folder" + ": a folder, not a picture; passed over\n",
        "torbelk: " + dir_ / "text.png" +
            ": not a picture TorBelk can read: cannot read: not a picture morvex reads"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  EXPECT_EQ(r.err.find("W is empty"), std::string::npos) << r.err;

  // One SVG alone starts as png, its own type when none is chosen.
  o.gui_steps = {kConvert};
  r = run({TORBELK_BIN, dir_ / "logo.svg"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(">>>  File:  " + dir_ / "logo_12x8.png\n"), std::string::npos) << r.out;
}

// With several pictures the window opens before any is measured, and a
// conversion chosen then starts them as they are measured; the report is
// that of a run one after the other, byte for byte.
TEST_F(ProbeRun, TheWindowOpensBeforeThePicturesAreMeasured) {
  std::vector<std::string> argv = {TORBELK_BIN};
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir_ / ("p" + std::to_string(i) + ".png");
    make_picture(std::to_string(40 + i) + "x30", path);
    argv.push_back(path);
  }
  // mediainfo waits until the gate is opened: the window can only open
  // before the measuring ends.
  const std::string gate = dir_ / "gate";
  write_script(dir_ / "bin/mediainfo",
               "while [ ! -e '" + gate +
                   "' ]; do sleep 0.05; done\n"
                   "printf '%-41s: %s pixels\\n' Width $((100 + ${#1})) Height 50\n");
  RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(dir_ / "bin");
  o.gui_steps.clear();
  o.gui_driver = [&](const std::string& window) {
    RunOptions x;
    x.env["DISPLAY"] = x_->display();
    std::vector<std::string> click = {"xdotool"};
    for (std::string a : kConvert) click.push_back(a == "%W" ? window : a);
    // A click that comes before the window takes input is lost: click again
    // until the run has started (its title then counts the pictures done).
    auto started = [&] {
      return run({"xdotool", "getwindowname", window}, x).out.find(" / ") != std::string::npos;
    };
    for (int tries = 0; tries < 20 && !started(); ++tries) {
      run(click, x);
      for (int i = 0; i < 20 && !started(); ++i) usleep(50 * 1000);
    }
    write_file(gate, "");
  };
  RunResult early = run(argv, o);
  EXPECT_EQ(early.status, 0) << early.err;

  // The same drop with the gate open from the start.
  o.gui_driver = nullptr;
  o.gui_steps = {kConvert};
  RunResult late = run(argv, o);
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(early.out, late.out);
  // The probe's whole report first, then the conversion's, each in order.
  std::string expected = "\n";
  for (size_t i = 1; i < argv.size(); ++i)
    expected += block(argv[i], std::to_string(100 + argv[i].size()) + " x 50   0   png");
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string out = argv[i].substr(0, argv[i].size() - 4) + "_" +
                            std::to_string(100 + argv[i].size()) + "x50.png";
    expected += "\n>>>  File:  " + out + "\n>>>  Info:  " + std::to_string(100 + argv[i].size()) +
                " x 50   png  7\n";
    EXPECT_TRUE(std::filesystem::exists(out)) << out;
  }
  EXPECT_EQ(early.out, expected);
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
  o.steps_after_reports = 2;  // Cancel once both are reported
  auto r = run({TORBELK_BIN, name, dash}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(r.err), "[./-x.png]\n[" + name + "]\n");
  EXPECT_EQ(r.out, "\n" + block(name, "5 x 2   0   png") + block(dash, "5 x 2   0   png"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y"));

  // The same through the real sed, for an XPM.
  std::string xpm = "q'`>z`$(>z);\".xpm";
  make_picture("9x4", dir_ / xpm);
  o.steps_after_reports = 1;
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
  o.env["PATH"] = dir_ / "bin";  // no mediainfo here
  o.steps_after_reports = 2;
  auto r =
      run({"/bin/sh", "-c", "exec \"$0\" \"$@\"", TORBELK_BIN, dir_ / "p.png", dir_ / "q."}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\n" + block(dir_ / "p.png", " x    0   png") + block(dir_ / "q.", " x    0   null"));
  // Each picture's command is named, and the run goes on.
  EXPECT_NE(r.err.find("torbelk: cannot run \"mediainfo " + dir_ / "p.png" +
                       "\": No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("torbelk: cannot run \"mediainfo " + dir_ / "q." +
                       "\": No such file or directory\n"),
            std::string::npos)
      << r.err;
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
  EXPECT_EQ(r.err, "Runtime error: cannot run \"mediainfo " + dir_ / "a.png" +
                       "\": Unable to fork process: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace torbelk
