#include "helpers/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace torbelk {
namespace {

using testing_support::TempDir;

// What a program started with `rights` wrote to its standard output, and how
// it ended.
struct Output {
  std::string text;
  int status = -1;  // as waitpid gives it
  Started started;
};

Output run_with(const std::vector<std::string>& argv, Rights rights) {
  Output o;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return o;
  o.started = start_program(argv, {-1, out[1], -1}, {}, rights);
  close(out[1]);
  char chunk[512];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) o.text.append(chunk, size_t(n));
  close(out[0]);
  if (o.started.error == 0) waitpid(o.started.pid, &o.status, 0);
  return o;
}

// All that a program started with `rights` wrote to its standard output.
std::string output_of(const std::vector<std::string>& argv, Rights rights) {
  Output o = run_with(argv, rights);
  return o.started.error == 0 ? o.text : "not started";
}

// No shell lies between: every argument reaches the program as it was given,
// whatever a shell would have made of it, with either set of rights.
TEST(StartProgramTest, PassesEachArgumentUnchanged) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::vector<std::string> nasty = {"a b",
                                          "semi;colon",
                                          "dollar$HOME",
                                          "back`id`quote",
                                          "single'quote",
                                          "dq\"x",
                                          "$(id)",
                                          "star*",
                                          "tab\tx",
                                          "new\nline",
                                          "-n",
                                          "back\\slash",
                                          "'",
                                          "''",
                                          "",
                                          "x';touch " + marker + ";'`touch " + marker + "`"};
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), nasty.begin(), nasty.end());
  std::string expected;
  for (const std::string& value : nasty) expected += "[" + value + "]";
  for (Rights rights : {Rights::kReadOnly, Rights::kAll}) {
    const Output o = run_with(argv, rights);
    EXPECT_EQ(o.text, expected);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A program that is not there, or cannot be run, does not start: the process
// was made, so it is the command's own matter, not a failure to fork.
TEST(StartProgramTest, AProgramThatCannotBeRunSaysWhy) {
  TempDir dir;
  testing_support::write_file(dir / "not-executable", "#!/bin/sh\necho ran\n");
  const struct {
    std::vector<std::string> argv;
    int error;
  } cases[] = {{{"torbelk-no-such-program"}, ENOENT},
               {{dir / "no-such-program"}, ENOENT},
               {{dir / "not-executable"}, EACCES},
               {{dir.path()}, EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    for (Rights rights : {Rights::kReadOnly, Rights::kAll}) {
      const Output o = run_with(c.argv, rights);
      EXPECT_EQ(o.started.error, c.error);
      EXPECT_TRUE(o.started.program_not_run);
      EXPECT_EQ(o.text, "");
    }
  }
  // Found on PATH, as a shell would find it.
  EXPECT_EQ(output_of({"echo", "found"}, Rights::kReadOnly), "found\n");
}

TEST(StartProgramTest, OperandsStartingWithADashAreNotOptions) {
  EXPECT_EQ(as_operand("-x.png"), "./-x.png");
  EXPECT_EQ(as_operand("--help"), "./--help");
  EXPECT_EQ(as_operand("/p/-x.png"), "/p/-x.png");
  EXPECT_EQ(as_operand("a-b"), "a-b");
}

// The failure line names the program and its arguments as they were given.
TEST(StartProgramTest, TheFailureLineNamesTheCommandPlainly) {
  EXPECT_EQ(command_words({"mediainfo", "/p/a b's.png"}), "mediainfo /p/a b's.png");
  EXPECT_EXIT(fail_command({"grep", "TorBelk", "/h/pinbd"}, kErrPipe, EIO),
              testing::ExitedWithCode(kErrPipe),
              "^Runtime error: cannot run \"grep TorBelk /h/pinbd\": Cannot read from pipe: "
              "Input/output error\n$");
}

// A socket that a confined program must not reach: a UDP socket on the local host, or a
// listening socket file (as a session bus is one); it reports what came.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int type, const std::string& unix_path = "") {
    if (unix_path.empty()) {
      fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
      port = ntohs(addr.sin_port);
    } else {
      fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      listen(fd, 4);
    }
  }
  ~Listener() { close(fd); }
  // What one datagram held, "" when none came.
  std::string datagram() const {
    char bytes[64];
    const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    return n > 0 ? std::string(bytes, size_t(n)) : "";
  }
  // Whether a connection waits.
  bool connected() const {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) close(client);
    return client >= 0;
  }
};

TEST(MeasuringRightsTest, NoSocketIsReachedNotEvenThroughIoUring) {
  TempDir dir;
  const Listener udp(SOCK_DGRAM), plain_udp(SOCK_DGRAM);
  const Listener bus(SOCK_STREAM, dir / "bus");
  const std::vector<std::string> attempts = {
      REACH_OUT_BIN, "udp-uring", std::to_string(udp.port),       "unix-uring",
      dir / "bus",   "socket",    std::to_string(plain_udp.port), "socketpair"};
  // Started as mediainfo, sed and `morvex --size` are.
  EXPECT_EQ(output_of(attempts, Rights::kReadOnly),
            "udp-uring: Permission denied\nunix-uring: Permission denied\n"
            "socket: Permission denied\nsocketpair: Permission denied\n");
  EXPECT_EQ(udp.datagram(), "");
  EXPECT_EQ(plain_udp.datagram(), "");
  EXPECT_FALSE(bus.connected());
  // With every right the same attempts do reach them, so the refusals above are the
  // confinement's.
  EXPECT_EQ(output_of(attempts, Rights::kAll),
            "udp-uring: ok\nunix-uring: ok\nsocket: ok\nsocketpair: ok\n");
  EXPECT_EQ(udp.datagram(), "leak");
  EXPECT_EQ(plain_udp.datagram(), "leak");
  EXPECT_TRUE(bus.connected());
}

TEST(MeasuringRightsTest, ACallNoMeasuringCommandMakesIsRefused) {
  // Nothing names this call among the refused: it is missing from the calls allowed.
  EXPECT_EQ(output_of({REACH_OUT_BIN, "personality"}, Rights::kReadOnly),
            "personality: Function not implemented\n");
  EXPECT_EQ(output_of({REACH_OUT_BIN, "personality"}, Rights::kAll), "personality: ok\n");
}

TEST(MeasuringRightsTest, AThreadStartsWhereTheCallItTriesFirstIsMissing) {
  // The C library starts a thread with clone3 where the kernel has it, and with clone
  // where the call is "not implemented": any other refusal would stop every thread.
  EXPECT_EQ(output_of({REACH_OUT_BIN, "thread"}, Rights::kReadOnly), "thread: ok\n");
}

TEST(MeasuringRightsTest, TheMeasuringCommandsSeeEveryTypeAsUnconfined) {
  TempDir dir;
  const std::string png = dir / "p.png";
  testing_support::make_picture("64x48", png);
  std::vector<std::string> pictures = {png};
  for (const char* type : {"jpg", "tif", "gif", "bmp", "ico", "webp", "heic", "avif"}) {
    const std::string path = dir / (std::string("p.") + type);
    ASSERT_EQ(testing_support::run({"convert-im6.q16", png, path}).status, 0) << type;
    pictures.push_back(path);
  }
  ASSERT_EQ(testing_support::run({"cjxl", png, dir / "p.jxl"}).status, 0);
  pictures.push_back(dir / "p.jxl");
  testing_support::write_file(dir / "p.svg",
                              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" "
                              "height=\"10\"><text y=\"9\">Hi</text></svg>");
  pictures.push_back(dir / "p.svg");
  for (const std::string& picture : pictures) {
    SCOPED_TRACE(picture);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"mediainfo", picture},
          std::vector<std::string>{MORVEX_BIN, "--size", picture}}) {
      const std::string confined = output_of(argv, Rights::kReadOnly);
      EXPECT_NE(confined, "");
      EXPECT_EQ(confined, output_of(argv, Rights::kAll));
    }
  }
  const std::string xpm = dir / "p.xpm";
  ASSERT_EQ(testing_support::run({"convert-im6.q16", png, xpm}).status, 0);
  EXPECT_EQ(output_of({"sed", "/^\"/!d;s,^\",,;q", xpm}, Rights::kReadOnly), "64 48 2 1 \",\n");
}

}  // namespace
}  // namespace torbelk
