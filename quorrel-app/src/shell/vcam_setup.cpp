/*
 * Checks and carries out the registration of the virtual camera library as an in-process class
 * server. is_vcam_registered reads the default value of the class key from a ClassRegistry and
 * compares that path with the expected library. It compares canonical paths when both resolve, and
 * otherwise ASCII case-folded text. register_vcam_dll runs the registration program elevated with
 * /s and the library path, and turns each outcome into a Result. VcamSetup lets concurrent callers
 * share one run, and vcam_setup returns an instance injected into the app state or else one
 * process-wide instance built from the platform parts.
 */
#include "quorrel/app/shell/vcam_setup.hpp"

#include "quorrel/engine/library_loader.hpp"

namespace quorrel {

namespace fs = std::filesystem;

namespace {

// The bytes are copied unchanged into a UTF-8 path, so text from utf16_to_utf8_lossy keeps its
// non-ASCII characters.
fs::path text_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string vcam_class_key() { return "CLSID\\" + std::string(kVcamClassId) + "\\InprocServer32"; }

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  auto put = [&](char32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate followed by a low one forms a single code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

bool registered_to(std::string_view registered, const fs::path& expected, const Canonicalize& canonicalize) {
  const fs::path registered_path = text_path(registered);
  std::error_code error;
  const fs::file_status status = fs::status(registered_path, error);
  // A registered path that no longer exists never counts, even if its text matches.
  if (error || !fs::exists(status)) return false;
  const auto canonical_registered = canonicalize(registered_path);
  const auto canonical_expected = canonicalize(expected);
  if (canonical_registered && canonical_expected) return canonical_registered->compare(*canonical_expected) == 0;
  // Reached when either path cannot be canonicalized; the texts are then compared without regard
  // to ASCII case.
  return equal_ascii_folded(registered, path_text(expected));
}

bool is_vcam_registered(const fs::path& expected, const ClassRegistry& registry, const Canonicalize& canonicalize) {
  const auto registered = registry.default_value(vcam_class_key());
  if (!registered) return false;
  return registered_to(*registered, expected, canonicalize);
}

Result<void> register_vcam_dll(const fs::path& library, ElevatedRunner& runner, const fs::path& program) {
  std::error_code error;
  const fs::file_status status = fs::status(library, error);
  if (error || !fs::exists(status)) return fail("Treiber-Datei fehlt: " + path_text(library));
  const ElevatedOutcome outcome = runner.run(program, {fs::path("/s").native(), library.native()});
  switch (outcome.kind) {
    case ElevatedOutcome::Kind::Declined:
      return fail("Registrierung abgebrochen (Admin-Rechte wurden nicht erteilt)");
    case ElevatedOutcome::Kind::NoProcess:
      return fail("Registrierung konnte nicht gestartet werden");
    case ElevatedOutcome::Kind::Exited:
      break;
  }
  if (outcome.exit_code != 0) return fail("regsvr32 meldete Fehlercode " + std::to_string(outcome.exit_code));
  return {};
}

VcamSetup::VcamSetup(std::shared_ptr<ClassRegistry> registry, std::shared_ptr<ElevatedRunner> runner,
                     fs::path program)
    : registry_(std::move(registry)), runner_(std::move(runner)), program_(std::move(program)) {}

Result<void> VcamSetup::register_library(const fs::path& library) {
  std::unique_lock lock(mutex_);
  // A registration is already running, so this caller waits for its result instead of starting a
  // second elevated run.
  if (running_) {
    auto outcome = *running_;
    lock.unlock();
    return outcome.get();
  }
  std::promise<Result<void>> promise;
  running_ = promise.get_future().share();
  lock.unlock();
  Result<void> outcome = fail("Registrierung konnte nicht gestartet werden");
  try {
    outcome = register_vcam_dll(library, *runner_, program_);
  } catch (...) {
    // Waiting callers still receive the start-failure result before the exception propagates, and
    // running_ is cleared so a later call can try again.
    promise.set_value(outcome);
    lock.lock();
    running_.reset();
    throw;
  }
  promise.set_value(outcome);
  lock.lock();
  running_.reset();
  return outcome;
}

VcamSetup& vcam_setup(const framework::AppHandle& app) {
  if (auto* injected = app.try_state<VcamSetup>()) return *injected;
  static VcamSetup platform(platform_class_registry(), platform_elevated_runner(), platform_registration_program());
  return platform;
}

fs::path installed_vcam_library(const framework::AppHandle& app) {
  const fs::path name(vcam_library_file_name());
  auto resource = app.path().resolve_resource(name);
  std::error_code error;
  if (resource && fs::exists(*resource, error)) return *resource;
  if (auto development = development_library_dir()) return *development / name;
  // Shipped builds have no other place: the missing file is named where it belongs.
  return resource ? *resource : name;
}

}  // namespace quorrel
