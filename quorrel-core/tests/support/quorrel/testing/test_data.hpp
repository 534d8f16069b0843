#pragma once
// Where the build put the generated test data (stand-in models and the like).
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorrel::testing {

inline std::filesystem::path test_data_dir() {
  const char* dir = std::getenv("QUORREL_TEST_DATA");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("QUORREL_TEST_DATA is not set (run the tests through ctest)");
  return dir;
}

inline std::filesystem::path stand_in_model(const std::string& name) { return test_data_dir() / "models" / name; }

}  // namespace quorrel::testing
