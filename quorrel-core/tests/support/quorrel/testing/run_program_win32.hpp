#pragma once
// Runs a program to its end and gives its exit code (99 when it could not be started, which
// also fails the test).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace quorrel::testing {

// `command_line` as CreateProcessW takes it: the program's path in quotes, then its arguments.
inline DWORD run_program(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "the program did not start: error " << GetLastError();
    return 99;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

}  // namespace quorrel::testing

#endif  // _WIN32
