#pragma once
// What the virtual camera's registration needs of the platform: the class registry, the
// elevated start of a program, and the file system's own view of a path. One file per
// platform implements it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel {

// The merged per-machine and per-user class view, read only.
class ClassRegistry {
 public:
  virtual ~ClassRegistry() = default;
  // The default value of the key as UTF-8 text; none when the key or the value is missing,
  // the value is no string, or it holds more than 1023 UTF-16 units.
  virtual std::optional<std::string> default_value(std::string_view key) const = 0;
};

// How an elevated, hidden run of a program ended. `exit_code` is 1 when the program's code
// could not be read.
struct ElevatedOutcome {
  enum class Kind { Declined, NoProcess, Exited };
  Kind kind = Kind::Declined;
  uint32_t exit_code = 1;
};

// Starts a program with administrator rights and waits for its end, without a time limit.
// Declined covers every failure to start (the user said no, or anything else).
class ElevatedRunner {
 public:
  using Argument = std::filesystem::path::string_type;
  virtual ~ElevatedRunner() = default;
  virtual ElevatedOutcome run(const std::filesystem::path& program, const std::vector<Argument>& args) = 0;
};

// The platform's own: the registry and ShellExecuteExW on Windows; the class-registry file
// and posix_spawn here.
std::shared_ptr<ClassRegistry> platform_class_registry();
std::shared_ptr<ElevatedRunner> platform_elevated_runner();
// The registration program by its absolute path: regsvr32.exe of the system folder on
// Windows; "quorrel-regsvr" beside the executable here.
std::filesystem::path platform_registration_program();

// The final absolute path of an existing file as the platform reports it for the opened
// file (links resolved, letter case as stored); none when that fails.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);
// A path as UTF-8 text; on Windows an unpaired surrogate becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
// UTF-16 units as UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace quorrel
