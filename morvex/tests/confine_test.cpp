// Confinement: once a conversion has begun, morvex can open no other file, connect
// nowhere and start no program, and still completes its output. A build of morvex with
// a hook (MORVEX_TRY_ESCAPE) makes each attempt right after confining itself.
#include "confine/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "same_picture.h"
#include "support.h"

namespace {

// Under a sanitizer's run-time, opens for reading are left to Landlock once confined,
// refused without being recorded (its leak checker reads /proc from a thread that would
// not survive the trap): there a refused read does not fail the conversion.
constexpr bool kReadsRecorded = !confinement::sanitizer_runtime();

using morvex_test::Result;
using morvex_test::run;
using morvex_test::SamePicture;
using morvex_test::TempDir;

class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    morvex_test::magick({"-size", "40x30", "gradient:red-blue", (dir_ / "in.png").string()});
    morvex_test::write_bytes(dir_ / "secret", "private\n");
  }
  // The hooked morvex converting in.png to `out`, with extra environment settings.
  Result convert(const std::string& out, const std::string& env = "") {
    std::vector<std::string> argv = {"env", "MORVEX_TRY_ESCAPE=" + (dir_ / "secret").string()};
    if (!env.empty()) argv.push_back(env);
    for (const std::string& a :
         {std::string(MORVEX_ESCAPE_BIN), std::string("-i"), (dir_ / "in.png").string(),
          std::string("-o"), out, std::string("20"), std::string("15")})
      argv.push_back(a);
    return run(argv);
  }
  TempDir dir_;
};

TEST_F(Confinement, EveryEscapeFailsAndAnOpenFailsTheConversion) {
  // Into the folder of IN and into another, of each type morvex writes. The attempt to
  // open a file is refused and fails the conversion, naming the file, with no output.
  TempDir elsewhere;
  for (const std::string& out : {(dir_ / "out.jpg").string(), (elsewhere / "out.png").string(),
                                 (elsewhere / "out.tif").string()}) {
    SCOPED_TRACE(out);
    const Result r = convert(out);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* what : {"read", "create", "connect", "io_uring", "exec"})
      EXPECT_NE(r.err.find(std::string("escape ") + what + ": Permission denied"),
                std::string::npos)
          << what << "\n"
          << r.err;
    EXPECT_NE(r.err.find("Seccomp:\t2"), std::string::npos) << r.err;
    // The first open recorded: the read, or where reads are not recorded, the create.
    const std::string refused = (dir_ / (kReadsRecorded ? "secret" : "secret.escaped")).string();
    EXPECT_NE(r.err.find("in.png: cannot read: it needed " + refused +
                         ", which the confined decoder may not open"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "secret.escaped"));
    EXPECT_TRUE(morvex_test::leftovers(std::filesystem::path(out).parent_path()).empty());
  }
}

TEST_F(Confinement, TheEnvironmentSettingTurnsItOff) {
  // The hook's attempts do work unconfined (so the test above proves the confinement,
  // not a broken hook): the program it starts replaces morvex before the conversion.
  const Result r = convert((dir_ / "out.png").string(), "MORVEX_UNCONFINED=1");
  EXPECT_NE(r.err.find("escape read: WORKED"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("escape create: WORKED"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
  const Result help = morvex_test::run_morvex({"--help"});
  EXPECT_NE(help.out.find("MORVEX_UNCONFINED"), std::string::npos);
}

TEST_F(Confinement, ALibraryLoadedLateFailsTheConversionLoudly) {
  // A library opened once confined (as a codec that loads a module of its own on first
  // use would) is refused, and the conversion fails naming it, leaving no output.
  const std::string out = (dir_ / "out.png").string();
  const std::vector<std::string> argv = {"env",
                                         "MORVEX_TRY_LATE_LOAD=libgdk_pixbuf-2.0.so.0",
                                         MORVEX_ESCAPE_BIN,
                                         "-i",
                                         (dir_ / "in.png").string(),
                                         "-o",
                                         out,
                                         "20",
                                         "15"};
  if (!kReadsRecorded) GTEST_SKIP() << "a sanitizer's run-time: reads are not recorded";
  const Result r = run(argv);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("late load: refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot read: it needed "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libgdk_pixbuf-2.0.so.0, which the confined decoder may not open"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(morvex_test::leftovers(dir_.path()).empty());
  // Unconfined, the same load works and the picture is made.
  std::vector<std::string> unconfined = argv;
  unconfined.insert(unconfined.begin() + 1, "MORVEX_UNCONFINED=1");
  const Result u = run(unconfined);
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_NE(u.err.find("late load: WORKED"), std::string::npos) << u.err;
  EXPECT_TRUE(std::filesystem::exists(out));
}

// ---- Confinement never changes a picture ----------------------------------------------

// A PNG chunk: length, type, data and CRC.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c;
  for (int shift : {24, 16, 8, 0}) c += char((data.size() >> shift) & 0xFF);
  c += type + data;
  const uLong crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  for (int shift : {24, 16, 8, 0}) c += char((crc >> shift) & 0xFF);
  return c;
}

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

TEST_F(SamePicture, AnIconHoldingAPngWithItsOwnGamma) {
  // A PNG of IHDR, IDAT and IEND only, and the same with a gAMA of 0.8 (far from sRGB's).
  morvex_test::magick(
      {"-size", "16x16", "gradient:red-blue", "-strip", "PNG24:" + (dir_ / "plain.png").string()});
  const std::string plain = morvex_test::read_bytes(dir_ / "plain.png");
  const std::string gamma = plain.substr(0, 33) +
                            png_chunk("gAMA", std::string("\x00\x01\x38\x80", 4)) +
                            plain.substr(33);
  // An icon whose one picture is that PNG.
  auto icon = [](const std::string& png) {
    std::string ico("\0\0\1\0\1\0", 6);
    ico += std::string("\x10\x10\0\0\1\0\x20\0", 8);
    for (size_t v : {png.size(), size_t(22)})
      for (int shift : {0, 8, 16, 24}) ico += char((v >> shift) & 0xFF);
    return ico + png;
  };
  morvex_test::write_bytes(dir_ / "gamma.ico", icon(gamma));
  morvex_test::write_bytes(dir_ / "plain.ico", icon(plain));
  // BMP holds no gamma: the colours are converted, as they must be.
  const std::string with_gamma = same_both_ways(dir_ / "gamma.ico", "out.bmp", 16, 16);
  EXPECT_NE(with_gamma, converted(dir_ / "plain.ico", "out.bmp", 16, 16, false));
}

// gAMA and cHRM each judged alone before confinement: at sRGB's own values they change
// nothing, and either one far from sRGB's has the colours converted, beside the other at
// sRGB's values or not.
TEST_F(SamePicture, PngColourChunksAtAndAwayFromSrgbs) {
  morvex_test::magick(
      {"-size", "16x16", "gradient:red-blue", "-strip", "PNG24:" + (dir_ / "plain.png").string()});
  const std::string plain = morvex_test::read_bytes(dir_ / "plain.png");
  auto be32 = [](std::initializer_list<uint32_t> values) {
    std::string b;
    for (uint32_t v : values)
      for (int shift : {24, 16, 8, 0}) b += char((v >> shift) & 0xFF);
    return b;
  };
  const std::string srgb_gamma = png_chunk("gAMA", be32({45455})),
                    far_gamma = png_chunk("gAMA", be32({80000})),
                    srgb_primaries = png_chunk(
                        "cHRM", be32({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000})),
                    wide_primaries = png_chunk(
                        "cHRM", be32({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000}));
  const std::string unconverted = converted(dir_ / "plain.png", "out.bmp", 16, 16, false);
  struct Case {
    const char* name;
    std::string chunks;
    bool converts;
  };
  const std::vector<Case> table = {
      {"sRGB's gamma", srgb_gamma, false},
      {"sRGB's gamma and primaries", srgb_gamma + srgb_primaries, false},
      {"sRGB's gamma, other primaries", srgb_gamma + wide_primaries, true},
      {"sRGB's primaries, another gamma", srgb_primaries + far_gamma, true},
      {"other primaries alone", wide_primaries, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    morvex_test::write_bytes(dir_ / "tagged.png",
                             plain.substr(0, 33) + c.chunks + plain.substr(33));
    const std::string out = same_both_ways(dir_ / "tagged.png", "out.bmp", 16, 16);
    EXPECT_EQ(out != unconverted, c.converts);
  }
}

TEST_F(SamePicture, AJpegWithFillBytesBeforeItsProfile) {
  // A profile far from sRGB (linear light), embedded by ImageMagick.
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  ASSERT_TRUE(cmsSaveProfileToFile(profile, (dir_ / "linear.icc").c_str()));
  cmsCloseProfile(profile);
  cmsFreeToneCurve(linear);
  morvex_test::magick({"-size", "24x16", "gradient:orange-navy", "-profile",
                       (dir_ / "linear.icc").string(), (dir_ / "tagged.jpg").string()});
  const std::string jpeg = morvex_test::read_bytes(dir_ / "tagged.jpg");
  const size_t app2 = jpeg.find("\xFF\xE2");
  ASSERT_NE(app2, std::string::npos);
  ASSERT_EQ(jpeg.substr(app2 + 4, 11), "ICC_PROFILE");
  // Fill bytes (any number of 0xFF) may stand before any marker.
  morvex_test::write_bytes(dir_ / "filled.jpg",
                           jpeg.substr(0, app2) + "\xFF\xFF\xFF" + jpeg.substr(app2));
  const std::string filled = same_both_ways(dir_ / "filled.jpg", "out.bmp", 24, 16);
  // The profile is used as in the file without fill bytes.
  EXPECT_EQ(filled, converted(dir_ / "tagged.jpg", "out.bmp", 24, 16, false));
}

TEST_F(SamePicture, AnSvgEmbeddingGifAndPngPictures) {
  for (const char* type : {"gif", "png"}) {
    SCOPED_TRACE(type);
    const std::filesystem::path picture = dir_ / (std::string("red.") + type);
    morvex_test::magick({"-size", "8x8", "xc:red", picture.string()});
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
        "<rect width=\"16\" height=\"16\" fill=\"white\"/>";
    morvex_test::write_bytes(dir_ / "with.svg",
                             head + "<image width=\"16\" height=\"16\" href=\"data:image/" + type +
                                 ";base64," + base64(morvex_test::read_bytes(picture)) +
                                 "\"/></svg>");
    morvex_test::write_bytes(dir_ / "without.svg", head + "</svg>");
    same_both_ways(dir_ / "with.svg", "out.png", 16, 16);
    // The embedded picture is there.
    EXPECT_EQ(morvex_test::identify("%[pixel:p{8,8}]", (dir_ / "out.png").string()),
              "srgba(255,0,0,1)");
    converted(dir_ / "without.svg", "out.png", 16, 16, false);
    EXPECT_EQ(morvex_test::identify("%[pixel:p{8,8}]", (dir_ / "out.png").string()),
              "srgba(255,255,255,1)");
  }
}

// A file descriptor closed at the end of the test.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(SvgReferences, NoOtherFileIsReadAndNoConnectionMade) {
  TempDir d;
  // What the SVGs point at, in a folder of its own: a picture, a style sheet, a text
  // and another SVG.
  const std::filesystem::path secrets = d / "private";
  std::filesystem::create_directories(secrets);
  morvex_test::magick({"-size", "4x4", "xc:red", (secrets / "secret.png").string()});
  morvex_test::write_bytes(secrets / "secret.css", "rect { fill: red }\n");
  morvex_test::write_bytes(secrets / "secret.txt", "private\n");
  morvex_test::write_bytes(secrets / "secret.svg",
                           "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect id=\"r\" "
                           "width=\"9\" height=\"9\"/></svg>");
  // Any open or read of those files or of their folder shows here.
  Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.fd, 0);
  for (const char* name : {"", "secret.png", "secret.css", "secret.txt", "secret.svg"})
    ASSERT_GE(inotify_add_watch(watch.fd, (secrets / name).c_str(), IN_OPEN | IN_ACCESS), 0);
  // A listening socket on the local host: a connection to it waits to be accepted.
  Fd server(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_GE(server.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_size = sizeof addr;
  ASSERT_EQ(bind(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server.fd, 16), 0);
  ASSERT_EQ(getsockname(server.fd, reinterpret_cast<sockaddr*>(&addr), &addr_size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  const std::string file = "file://" + secrets.string() + "/";

  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"16\" height=\"16\">";
  const std::vector<std::pair<const char*, std::string>> table = {
      {"image href", head + "<image href=\"" + file + "secret.png\" width=\"9\" height=\"9\"/>"},
      {"image xlink:href, a plain path", head + "<image xlink:href=\"" + secrets.string() +
                                             "/secret.png\" width=\"9\" height=\"9\"/>"},
      {"image, a relative path",
       head + "<image href=\"private/secret.png\" width=\"9\" height=\"9\"/>"},
      {"use of another SVG", head + "<use href=\"" + file + "secret.svg#r\"/>"},
      {"XInclude",
       head + "<text y=\"9\"><xi:include href=\"" + file + "secret.txt\" parse=\"text\"/></text>"},
      {"CSS @import", head + "<style>@import url(" + file +
                          "secret.css);</style><rect width=\"9\" "
                          "height=\"9\"/>"},
      {"CSS url()",
       head + "<rect width=\"9\" height=\"9\" style=\"fill:url(" + file + "secret.svg#r)\"/>"},
      {"an external entity", "<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + file + "secret.txt\">]>" +
                                 head + "<text y=\"9\">&s;</text>"},
      {"image from a URL", head + "<image href=\"" + url + "a.png\" width=\"9\" height=\"9\"/>"},
      {"CSS @import from a URL", head + "<style>@import url(" + url + "a.css);</style>"},
  };
  for (const auto& [what, svg] : table) {
    SCOPED_TRACE(what);
    morvex_test::write_bytes(d / "in.svg", svg + "</svg>");
    const std::filesystem::path out = d / "out.png";
    std::filesystem::remove(out);
    const Result r =
        morvex_test::run_morvex({"-i", (d / "in.svg").string(), "-o", out.string(), "16", "16"});
    // A picture, or a clean refusal of the document.
    if (r.status == 0)
      EXPECT_TRUE(std::filesystem::exists(out));
    else
      EXPECT_NE(r.err.find("in.svg: cannot read: broken SVG"), std::string::npos) << r.err;
    char events[4096];
    EXPECT_LT(read(watch.fd, events, sizeof events), 0) << "a referenced file was opened";
    const int client = accept(server.fd, nullptr, nullptr);
    EXPECT_LT(client, 0) << "morvex connected to " << url;
    if (client >= 0) close(client);
  }
  // The watch and the socket do see an open and a connection (so the checks above prove
  // something).
  { Fd opened(open((secrets / "secret.txt").c_str(), O_RDONLY | O_CLOEXEC)); }
  char events[4096];
  EXPECT_GT(read(watch.fd, events, sizeof events), 0);
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Fd accepted(accept(server.fd, nullptr, nullptr));
  EXPECT_GE(accepted.fd, 0);
}

}  // namespace
