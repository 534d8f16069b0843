#pragma once
// The POSIX calls that the shared test helpers use and MinGW's C library lacks, in Windows
// terms. Included ahead of every test source of the Windows build.
#include <direct.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <random>

extern "C" __declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name, const char* value);

// Both copies of the environment: the C runtime's, and the system's, which alone can hold
// a variable set to nothing.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  if (_putenv_s(name, value) != 0) return -1;
  return SetEnvironmentVariableA(name, value) ? 0 : -1;
}

inline int unsetenv(const char* name) {
  if (_putenv_s(name, "") != 0) return -1;
  return SetEnvironmentVariableA(name, nullptr) ? 0 : -1;
}

// Replaces the trailing "XXXXXX" with random letters and digits until a new folder is made.
inline char* mkdtemp(char* pattern) {
  const size_t length = strlen(pattern);
  if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
