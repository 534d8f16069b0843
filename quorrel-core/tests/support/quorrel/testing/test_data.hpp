#pragma once
// Where the build put the generated test data (stand-in models and the like).
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorrel::testing {

inline std::filesystem::path test_data_dir() {
  if (const char* dir = std::getenv("QUORREL_TEST_DATA"); dir != nullptr && *dir != '\0') return dir;
  return QUORREL_BUILD_TEST_DATA;
}

inline std::filesystem::path stand_in_model(const std::string& name) { return test_data_dir() / "models" / name; }

}  // namespace quorrel::testing
