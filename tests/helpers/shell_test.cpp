#include "helpers/shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace torbelk {
namespace {

using testing_support::TempDir;

TEST(ExecTest, ReturnsAllOutputAndSetsRetval) {
  EXPECT_EQ(exec("true").bytes(), "");
  EXPECT_EQ(chop(exec("true")).bytes(), "");
  EXPECT_EQ(exec("echo hi").bytes(), "hi\n");  // the trailing line feed is kept

  // More than a 512-byte chunk and more than a pipe holds, every byte in order.
  Text big = exec("i=0; while [ $i -lt 20000 ]; do printf '%05d\\n' $i; i=$((i+1)); done");
  ASSERT_EQ(big.bytes().size(), 20000u * 6);
  EXPECT_EQ(big.bytes().substr(0, 12), "00000\n00001\n");
  EXPECT_EQ(big.bytes().substr(big.bytes().size() - 6), "19999\n");

  exec("echo out; exit 3");
  EXPECT_EQ(RETVAL, 3);
  EXPECT_EQ(exec("printf 'a\\000b'").bytes(), "a");  // a text ends at a zero byte
  exec("exit 0");
  EXPECT_EQ(RETVAL, 0);
}

TEST(ExecTest, MissingCommandGivesEmptyOutput) {
  EXPECT_EQ(exec("torbelk-no-such-command-here 2>/dev/null").bytes(), "");
  EXPECT_EQ(RETVAL, 127);
}

TEST(ExecTest, StandardInputIsAtItsEnd) {
  // A command that reads its standard input must not wait forever.
  EXPECT_EQ(exec("cat; echo done").bytes(), "done\n");
}

TEST(ExecTest, ChildrenInheritOnlyTheStandardDescriptors) {
  // None of the runner's pipe ends reaches the command; ls itself opens one
  // descriptor for the listing.
  Text fds = exec("ls /proc/self/fd");
  EXPECT_EQ(split(chop(fds), '\n').size(), 4u) << fds.bytes();
}

TEST(ShellQuoteTest, EveryValueIsOneLiteralWord) {
  TempDir dir;
  const std::string nasty[] = {
      "a b",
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
  };
  for (const std::string& value : nasty) {
    SCOPED_TRACE(value);
    Text got = exec(concat({"printf '[%s]' ", shell_quote(value)}));
    EXPECT_EQ(got.bytes(), "[" + value + "]");
  }
  // Nothing else runs: a would-be command in a name leaves no trace.
  std::string marker = dir / "ran";
  std::string name = "x';touch " + marker + ";'`touch " + marker + "`$(touch " + marker + ")";
  exec(concat({"printf '%s' ", shell_quote(name), " >/dev/null"}));
  EXPECT_FALSE(fileexists(marker));
}

TEST(ShellQuoteTest, OperandsStartingWithADashAreNotOptions) {
  EXPECT_EQ(as_operand("-x.png").bytes(), "./-x.png");
  EXPECT_EQ(as_operand("--help").bytes(), "./--help");
  EXPECT_EQ(as_operand("/p/-x.png").bytes(), "/p/-x.png");
  EXPECT_EQ(as_operand("a-b").bytes(), "a-b");
}

TEST(RunProgramTest, PassesEachArgumentUnchangedWithoutAShell) {
  TempDir dir;
  std::string out = dir / "args";
  std::vector<Text> argv = {"sh",    "-c",   "for a; do printf '<%s>' \"$a\"; done > \"$0\"",
                            out,     "",     "a b",
                            "$HOME", "`id`", "'"};
  ASSERT_TRUE(run_program(argv));
  EXPECT_EQ(RETVAL, 0);
  EXPECT_EQ(testing_support::read_file(out), "<><a b><$HOME><`id`><'>");

  ASSERT_TRUE(run_program({"sh", "-c", "exit 5"}));
  EXPECT_EQ(RETVAL, 5);
  ASSERT_TRUE(run_program({"sh", "-c", "kill -TERM $$"}));
  EXPECT_EQ(RETVAL, 15);  // the whole wait status for a signal
  EXPECT_FALSE(run_program({"torbelk-no-such-program"}));
}

// All that a program started with `rights` wrote to its standard output.
std::string output_of(const std::vector<std::string>& argv, Rights rights) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = 0;
  const int rc = start_program(argv, {-1, out[1], -1}, {}, rights, &pid);
  close(out[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  close(out[0]);
  if (rc != 0) return "not started";
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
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
  // Started as `morvex --size` is, and through the shell as mediainfo and sed are.
  std::string shell_line;
  for (const std::string& word : attempts) shell_line += shell_quote(word).bytes() + " ";
  for (const std::string& out :
       {output_of(attempts, Rights::kReadOnly), exec(Text(shell_line)).bytes()}) {
    EXPECT_EQ(out,
              "udp-uring: Permission denied\nunix-uring: Permission denied\n"
              "socket: Permission denied\nsocketpair: Permission denied\n");
    EXPECT_EQ(udp.datagram(), "");
    EXPECT_EQ(plain_udp.datagram(), "");
    EXPECT_FALSE(bus.connected());
  }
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
  EXPECT_EQ(exec(Text("exec sed '/^\"/!d;s,^\",,;q' " + xpm)).bytes(), "64 48 2 1 \",\n");
}

}  // namespace
}  // namespace torbelk
