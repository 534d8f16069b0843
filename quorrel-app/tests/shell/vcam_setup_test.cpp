/*
 * Tests registering the virtual-camera library and checking that registration. register_vcam_dll
 * hands the registration program, "/s" and the library path to an ElevatedRunner and turns the
 * runner's outcome into the user's German text. is_vcam_registered reads the default value under
 * vcam_class_key from a ClassRegistry, and registered_to decides whether such a value names a
 * given library. The scripted fakes choose each outcome, and the runner can write the registry as
 * a successful run would. The platform tests point the registry at a JSON file through
 * QUORREL_CLASS_REGISTRY and run the real program.
 */
#include "quorrel/app/shell/vcam_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// In-memory registry: default_value answers the stored value or nothing, and set with nothing
// erases the key, so a fresh instance reports every key missing.
class ScriptedRegistry final : public ClassRegistry {
 public:
  std::optional<std::string> default_value(std::string_view key) const override {
    std::lock_guard lock(mutex);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    if (value) values[vcam_class_key()] = *value;
    else values.erase(vcam_class_key());
  }
  // Mutable so the const default_value can lock it.
  mutable std::mutex mutex;
  std::map<std::string, std::string> values;
};

// Answers what the test scripted; with `registers` set, a successful run writes the library
// into the registry as the real library does when the registration program loads it.
class ScriptedRunner final : public ElevatedRunner {
 public:
  ElevatedOutcome run(const fs::path& program, const std::vector<Argument>& args) override {
    ++runs;
    seen_program = program;
    seen_args = args;
    // Signals that a run has begun, then blocks until the test releases it, so a second request
    // can arrive while this one is in progress; each promise can be fulfilled only once, so hold
    // may be set for a single run.
    if (hold) {
      entered.set_value();
      release.get_future().wait();
    }
    // Only a clean exit with code 0 stores the last argument, the library path; without a
    // registry, a success still leaves the check false.
    if (registry != nullptr && outcome.kind == ElevatedOutcome::Kind::Exited && outcome.exit_code == 0) {
      registry->set(args.back());
    }
    return outcome;
  }
  ElevatedOutcome outcome{ElevatedOutcome::Kind::Exited, 0};
  ScriptedRegistry* registry = nullptr;
  std::atomic<int> runs{0};
  fs::path seen_program;
  std::vector<Argument> seen_args;
  bool hold = false;
  std::promise<void> entered, release;
};

class VcamRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    library = dir.path() / "quorrel_vcam.so";
    // The file must exist, because register_vcam_dll checks for it before starting anything.
    write_file(library, "library");
  }
  TempDir dir;
  fs::path library;
  // Only recorded, never started: the scripted runner merely compares it.
  const fs::path program = "/opt/system/regsvr";
};

TEST_F(VcamRegistration, OutcomesOfTheRunGiveTheirTexts) {
  struct Case {
    const char* what;
    bool registry_readable;
    ElevatedOutcome outcome;
    std::optional<std::string> error;
    bool registered_after;
  };
  using Kind = ElevatedOutcome::Kind;
  // Declined and NoProcess get their own texts whatever their code; Exited succeeds only for 0,
  // and any other code prints as unsigned decimal, e.g. 0xC0000005 = 3221225472 + 5 = 3221225477.
  const Case cases[] = {
      {"registered", true, {Kind::Exited, 0}, std::nullopt, true},
      {"registry unreadable after the run", false, {Kind::Exited, 0}, std::nullopt, false},
      {"elevation declined", true, {Kind::Declined, 1}, "Registrierung abgebrochen (Admin-Rechte wurden nicht erteilt)", false},
      {"no process handle", true, {Kind::NoProcess, 1}, "Registrierung konnte nicht gestartet werden", false},
      {"program failed", true, {Kind::Exited, 3}, "regsvr32 meldete Fehlercode 3", false},
      {"exit code unreadable", true, {Kind::Exited, 1}, "regsvr32 meldete Fehlercode 1", false},
      {"large code", true, {Kind::Exited, 0xC0000005u}, "regsvr32 meldete Fehlercode 3221225477", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRegistry registry;
    ScriptedRunner runner;
    runner.outcome = c.outcome;
    if (c.registry_readable) runner.registry = &registry;
    // Each case starts from a fresh, empty registry, so the check is false before the run.
    EXPECT_FALSE(is_vcam_registered(library, registry));
    const auto done = register_vcam_dll(library, runner, program);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(is_vcam_registered(library, registry), c.registered_after);
    // The program by its absolute path, silently, with the library as one argument.
    EXPECT_EQ(runner.seen_program, program);
    EXPECT_EQ(runner.seen_args, (std::vector<ElevatedRunner::Argument>{"/s", library.native()}));
  }
}

TEST_F(VcamRegistration, MissingLibraryStartsNothing) {
  ScriptedRunner runner;
  const fs::path missing = dir.path() / "libs" / "quorrel_vcam.so";
  const auto done = register_vcam_dll(missing, runner, program);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Treiber-Datei fehlt: " + missing.string());
  EXPECT_EQ(runner.runs, 0);
}

TEST_F(VcamRegistration, CheckComparesFinalPathsOrFallsBackToAsciiFoldedText) {
  const fs::path copy = dir.path() / "copy" / "quorrel_vcam.so";
  fs::create_directories(copy.parent_path());
  fs::copy_file(library, copy);
  const fs::path link = dir.path() / "link.so";
  fs::create_symlink(library, link);
  // Upper-case twin of the library, so the registered text names an existing file here too.
  const fs::path upper = dir.path() / "QUORREL_VCAM.SO";
  write_file(upper, "library");
  const fs::path umlaut_lower = dir.path() / "ä.so";
  const fs::path umlaut_upper = dir.path() / "Ä.so";
  write_file(umlaut_lower, "x");
  write_file(umlaut_upper, "x");
  // Always fails, forcing registered_to onto its text comparison.
  const Canonicalize failing = [](const fs::path&) { return std::optional<fs::path>(); };

  struct Case {
    const char* what;
    fs::path registered;
    fs::path expected;
    bool with_final_paths;
    bool answer;
  };
  // With final paths, only the same file matches: a link resolves to it, while a copy or the
  // upper-case twin is a different file. Without them, the texts are compared with ASCII letters
  // folded, so QUORREL_VCAM.SO matches but Ä and ä do not; a deleted registered file never
  // matches, even with identical text.
  const Case cases[] = {
      {"the same file", library, library, true, true},
      {"a link to it", link, library, true, true},
      {"another existing copy", copy, library, true, false},
      {"ASCII letter case, final paths unavailable", upper, library, false, true},
      {"ASCII letter case with final paths: two files", upper, library, true, false},
      {"non-ASCII letter case is not folded", umlaut_upper, umlaut_lower, false, false},
      {"registered file deleted", dir.path() / "gone.so", library, true, false},
      {"registered file deleted, same text", dir.path() / "gone.so", dir.path() / "gone.so", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(registered_to(c.registered.string(), c.expected, c.with_final_paths ? Canonicalize(final_path) : failing),
              c.answer);
  }
}

// A paired high and low surrogate becomes one four-byte UTF-8 sequence; a lone surrogate of either
// kind becomes U+FFFD (EF BF BD), and the text around it is kept.
TEST_F(VcamRegistration, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"C:\\Kamera\\\xD83D\xDE00.dll"), "C:\\Kamera\\\xF0\x9F\x98\x80.dll");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(u"a\xD800z", 3)), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(u"\xDC00", 1)), "\xEF\xBF\xBD");
  // The "e" is a separate literal because \x9F followed directly by e would be read as one longer
  // hexadecimal escape.
  EXPECT_EQ(utf16_to_utf8_lossy(u"Gr\u00FC\u00DFe"), "Gr\xC3\xBC\xC3\x9F" "e");
}

TEST_F(VcamRegistration, ASecondRequestWaitsForTheRunningOneAndSharesItsOutcome) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->hold = true;
  runner->outcome = {ElevatedOutcome::Kind::Exited, 5};
  VcamSetup setup(std::make_shared<ScriptedRegistry>(), runner, program);
  // The first request is caught inside the runner by hold; the second starts only once entered has
  // fired, so it meets a run in progress.
  auto first = std::async(std::launch::async, [&] { return setup.register_library(library); });
  runner->entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return setup.register_library(library); });
  // Still pending after 50 ms: the second request waits for the first instead of returning at
  // once.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  runner->release.set_value();
  EXPECT_EQ(first.get().error(), "regsvr32 meldete Fehlercode 5");
  EXPECT_EQ(second.get().error(), "regsvr32 meldete Fehlercode 5");
  // One run for two requests: the second got the first run's outcome, code 5, rather than a run of
  // its own.
  EXPECT_EQ(runner->runs, 1);
  // Once it has ended, a new request runs again.
  runner->hold = false;
  runner->outcome = {ElevatedOutcome::Kind::Exited, 0};
  EXPECT_TRUE(setup.register_library(library));
  EXPECT_EQ(runner->runs, 2);
}

// The platform's registry file, the platform's runner and our registration program, with
// the stand-in virtual-camera library.
class PlatformRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_file = dir.path() / "classes.json";
    // The platform registry reads this file, which is not created here, so each test starts with
    // nothing registered.
    setenv("QUORREL_CLASS_REGISTRY", registry_file.c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORREL_CLASS_REGISTRY"); }
  TempDir dir;
  fs::path registry_file;
};

TEST_F(PlatformRegistration, TheRegistrationProgramWritesWhatTheCheckReads) {
  const auto registry = platform_class_registry();
  const auto runner = platform_elevated_runner();
  const fs::path library = QUORREL_VCAM_LIBRARY;
  EXPECT_FALSE(is_vcam_registered(library, *registry));
  ASSERT_TRUE(register_vcam_dll(library, *runner, QUORREL_REGSVR));
  EXPECT_TRUE(is_vcam_registered(library, *registry));

  // Another file is no library: the program's own code for a library it cannot load.
  const fs::path not_a_library = dir.path() / "quorrel_vcam.so";
  write_file(not_a_library, "text");
  const auto refused = register_vcam_dll(not_a_library, *runner, QUORREL_REGSVR);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "regsvr32 meldete Fehlercode 3");
  // The refused attempt leaves the earlier registration in place.
  EXPECT_TRUE(is_vcam_registered(library, *registry));

  // A program that cannot be started counts as declined.
  const auto declined = register_vcam_dll(library, *runner, dir.path() / "no-such-program");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "Registrierung abgebrochen (Admin-Rechte wurden nicht erteilt)");
}

TEST_F(PlatformRegistration, RegistryValuesLongerThanTheReadBufferCountAsMissing) {
  const auto registry = platform_class_registry();
  // Rewrites the whole registry file with a single key and value, then reads back the class key.
  auto value_of_length = [&](std::size_t units, const std::string& key) {
    const std::string value(units, 'a');
    write_file(registry_file, nlohmann::json{{key, value}}.dump());
    return registry->default_value(vcam_class_key());
  };
  EXPECT_EQ(value_of_length(1023, vcam_class_key()), std::string(1023, 'a'));
  // The limit lies between 1023 and 1024 units: the longer value reads as absent, not cut short.
  EXPECT_FALSE(value_of_length(1024, vcam_class_key()));
  // Keys disregard letter case, as the registry's do.
  std::string lower_key = vcam_class_key();
  for (char& c : lower_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(value_of_length(3, lower_key), "aaa");

  // A non-string value, text that is not JSON and a missing file all read as no value rather than
  // an error.
  write_file(registry_file, nlohmann::json{{vcam_class_key(), 42}}.dump());
  EXPECT_FALSE(registry->default_value(vcam_class_key()));
  write_file(registry_file, "{ not json");
  EXPECT_FALSE(registry->default_value(vcam_class_key()));
  fs::remove(registry_file);
  EXPECT_FALSE(registry->default_value(vcam_class_key()));
}

}  // namespace
}  // namespace quorrel
