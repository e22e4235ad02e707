// A picture converted confined and with MORVEX_UNCONFINED=1: confinement must never
// change it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace morvex_test {

class SamePicture : public testing::Test {
 protected:
  // The bytes of `in` converted to `out_name` at w x h, confined (or, with `unconfined`,
  // not); empty, with a failure, when the conversion fails.
  std::string converted(const std::filesystem::path& in, const std::string& out_name, int w, int h,
                        bool unconfined, const std::vector<std::string>& env = {}) {
    const std::filesystem::path out = dir_ / out_name;
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    if (unconfined) argv.push_back("MORVEX_UNCONFINED=1");
    for (const std::string& a :
         {std::string(MORVEX_BIN), std::string("-i"), in.string(), std::string("-o"), out.string(),
          std::to_string(w), std::to_string(h)})
      argv.push_back(a);
    const Result r = run(argv);
    EXPECT_EQ(r.status, 0) << (unconfined ? "unconfined: " : "confined: ") << r.err;
    return r.status == 0 ? morvex_test::read_bytes(out) : std::string();
  }
  // Converted confined and unconfined, the same bytes; those bytes.
  std::string same_both_ways(const std::filesystem::path& in, const std::string& out_name, int w,
                             int h, const std::vector<std::string>& env = {}) {
    const std::string confined = converted(in, out_name, w, h, false, env);
    EXPECT_FALSE(confined.empty());
    EXPECT_TRUE(confined == converted(in, out_name, w, h, true, env))
        << in << ": confinement changed the picture";
    return confined;
  }
  TempDir dir_;
};

}  // namespace morvex_test
