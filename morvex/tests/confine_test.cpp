// Confinement: once a conversion has begun, morvex can open no other file, connect
// nowhere and start no program, and still completes its output. A build of morvex with
// a hook (MORVEX_TRY_ESCAPE) makes each attempt right after confining itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using morvex_test::Result;
using morvex_test::run;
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
    for (const char* what : {"read", "create", "connect", "exec"})
      EXPECT_NE(r.err.find(std::string("escape ") + what + ": Permission denied"),
                std::string::npos)
          << what << "\n"
          << r.err;
    EXPECT_NE(r.err.find("Seccomp:\t2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.png: cannot read: it needed " + (dir_ / "secret").string() +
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
