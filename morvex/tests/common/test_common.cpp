#include "test_common.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace test_common {

TempDir::TempDir(const std::filesystem::path& under, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::create_directories(under, ec);
  std::string name = (under / (prefix + "XXXXXX")).string();
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a folder in " + under.string());
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_common
