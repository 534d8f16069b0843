// The class registry and the elevated start on a system that has neither: the registry is a
// JSON file of keys and their default values, which our registration program writes; the
// registration program runs as the user, whose file it writes.
#ifndef _WIN32

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "quorrel/app/shell/vcam_platform.hpp"
#include "quorrel/framework/paths.hpp"

extern char** environ;

namespace quorrel {

namespace fs = std::filesystem;

namespace {

// Keys of the registry disregard letter case.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// UTF-16 units of a UTF-8 text: four-byte sequences take two.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// The Windows side reads into 1024 UTF-16 units with the terminating zero.
constexpr std::size_t kMaxValueUnits = 1023;
constexpr std::uintmax_t kMaxRegistryBytes = 1024 * 1024;

// QUORREL_CLASS_REGISTRY, else "quorrel-class-registry.json" in the user's configuration
// folder. The registration program finds it the same way.
fs::path registry_file() {
  if (const char* file = std::getenv("QUORREL_CLASS_REGISTRY"); file != nullptr && file[0] == '/') return file;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "quorrel-class-registry.json";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "quorrel-class-registry.json";
}

class FileClassRegistry final : public ClassRegistry {
 public:
  std::optional<std::string> default_value(std::string_view key) const override {
    const fs::path file = registry_file();
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > kMaxRegistryBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto classes = nlohmann::json::parse(text, nullptr, false);
    if (classes.is_discarded() || !classes.is_object()) return std::nullopt;
    for (const auto& [name, value] : classes.items()) {
      if (!same_key(name, key)) continue;
      if (!value.is_string()) return std::nullopt;
      const auto& registered = value.get_ref<const std::string&>();
      if (utf16_length(registered) > kMaxValueUnits) return std::nullopt;
      return registered;
    }
    return std::nullopt;
  }
};

class SpawnRunner final : public ElevatedRunner {
 public:
  ElevatedOutcome run(const fs::path& program, const std::vector<Argument>& args) override {
    std::vector<std::string> owned;
    owned.push_back(program.native());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (!program.is_absolute() || posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return ElevatedOutcome{ElevatedOutcome::Kind::Declined, 1};
    }
    int status = 0;
    pid_t waited = 0;
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A program ended by a signal has no exit code to read.
    const uint32_t code = waited == child && WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1;
    return ElevatedOutcome{ElevatedOutcome::Kind::Exited, code};
  }
};

}  // namespace

std::shared_ptr<ClassRegistry> platform_class_registry() { return std::make_shared<FileClassRegistry>(); }
std::shared_ptr<ElevatedRunner> platform_elevated_runner() { return std::make_shared<SpawnRunner>(); }
fs::path platform_registration_program() { return framework::executable_dir() / "quorrel-regsvr"; }

std::optional<fs::path> final_path(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

std::string path_text(const fs::path& path) { return path.native(); }

}  // namespace quorrel

#endif
