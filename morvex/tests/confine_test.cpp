// Confinement: once a conversion has begun, morvex can open no other file, connect
// nowhere and start no program, and still completes its output. A build of morvex with
// a hook (MORVEX_TRY_ESCAPE) makes each attempt right after confining itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST_F(Confinement, EveryEscapeFailsAndTheConversionCompletes) {
  // Into the folder of IN and into another, of each type morvex writes.
  TempDir elsewhere;
  for (const std::string& out : {(dir_ / "out.jpg").string(), (elsewhere / "out.png").string(),
                                 (elsewhere / "out.tif").string()}) {
    SCOPED_TRACE(out);
    const Result r = convert(out);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* what : {"read", "create", "connect", "exec"})
      EXPECT_NE(r.err.find(std::string("escape ") + what + ": Permission denied"),
                std::string::npos)
          << what << "\n"
          << r.err;
    EXPECT_NE(r.err.find("Seccomp:\t2"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out));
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

}  // namespace
