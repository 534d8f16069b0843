#pragma once
// Whether the virtual camera's class is registered to this installation's library, and its
// registration through one elevated, silent run of the system's registration program.
// Windows: the registry's class view and regsvr32 started with elevation. Here: a
// file-backed class registry and our own registration program, which writes that file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/app/shell/vcam_platform.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

inline constexpr std::string_view kVcamClassId = "{99d9c48e-fb3a-48f5-bf86-ec3eb46a86d3}";

// "CLSID\{99d9c48e-…}\InprocServer32": its default value names the registered library.
std::string vcam_class_key();

using Canonicalize = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// Whether the registered text names the expected library: the final paths compared
// component by component; when either cannot be had, the two texts compared with only
// the letters A to Z folded. The registered file must exist.
bool registered_to(std::string_view registered, const std::filesystem::path& expected,
                   const Canonicalize& canonicalize = final_path);

// Every failure answers false.
bool is_vcam_registered(const std::filesystem::path& expected, const ClassRegistry& registry,
                        const Canonicalize& canonicalize = final_path);

// Runs `program /s "{library}"` elevated and hidden and waits for it: "Treiber-Datei
// fehlt: {path}", "Registrierung abgebrochen (Admin-Rechte wurden nicht erteilt)",
// "Registrierung konnte nicht gestartet werden" or "regsvr32 meldete Fehlercode {code}".
Result<void> register_vcam_dll(const std::filesystem::path& library, ElevatedRunner& runner,
                               const std::filesystem::path& program);

// The registry, the runner and the program the commands use, and the one registration
// that may run at a time. Registered as a shared state where they must be replaced
// (tests); without it the commands use the platform's.
class VcamSetup {
 public:
  VcamSetup(std::shared_ptr<ClassRegistry> registry, std::shared_ptr<ElevatedRunner> runner,
            std::filesystem::path program);

  const ClassRegistry& registry() const { return *registry_; }

  // One registration at a time: a request while one runs waits for it and shares its
  // outcome, so the user sees one elevation prompt.
  Result<void> register_library(const std::filesystem::path& library);

 private:
  std::shared_ptr<ClassRegistry> registry_;
  std::shared_ptr<ElevatedRunner> runner_;
  std::filesystem::path program_;
  std::mutex mutex_;
  std::optional<std::shared_future<Result<void>>> running_;
};

VcamSetup& vcam_setup(const framework::AppHandle& app);

// The installation's library: the platform's file name in the resource folder, or in
// development builds the development "libs" folder when the resource folder lacks it.
std::filesystem::path installed_vcam_library(const framework::AppHandle& app);

}  // namespace quorrel
