/*
 * Tests the updater end to end. They check minisign signature checks, semantic version ordering
 * and manifest parsing as pure functions. They then run the Updater against a local HTTPS server
 * whose handlers read the fixture's members (manifest, status, delay, package), so each test sets
 * those before calling check or download_and_install. A RecordingInstaller keeps the bytes and
 * permissions of every package it is handed. The last tests cover leftover cleanup at plugin start
 * and the Linux file-replacing installer.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/framework/updater/file_replace_installer.hpp"
#include "quorrel/framework/updater/minisign.hpp"
#include "quorrel/framework/updater/semver.hpp"
#include "quorrel/framework/updater/updater.hpp"
#include "quorrel/testing/https_server.hpp"
#include "quorrel/testing/minisign_signer.hpp"

namespace quorrel::framework {
namespace {

using testing::HttpsServer;
using testing::MinisignSigner;
namespace fs = std::filesystem;

// Copies the characters of text byte for byte; the result does not include a terminating zero.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// --- signatures -------------------------------------------------------------------------

Result<void> verify_text(const std::string& key_text, const std::string& signature_text,
                         std::span<const std::uint8_t> data) {
  // Parses the key first, so a bad key is reported even when the signature is also bad; only after
  // both parse does the signature get checked against data.
  auto key = parse_minisign_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  return verify_minisign(*key, *signature, data);
}

// Runs both signing modes. Each signature must verify from the key file text, and also from the
// one-line key setting with the whole signature file base64-encoded.
TEST(Minisign, GoodSignaturesOfBothFormsVerifyInEveryKeyForm) {
  MinisignSigner signer;
  const auto data = bytes_of("the package");
  for (bool prehashed : {true, false}) {
    const std::string signature = signer.sign(data, prehashed);
    EXPECT_TRUE(verify_text(signer.public_key_file(), signature, data)) << prehashed;
    // The setting form takes the signature file as base64 of its full text, not the raw text.
    EXPECT_TRUE(verify_text(signer.public_key_setting(), MinisignSigner::base64(bytes_of(signature)), data));
  }
}

// Each case breaks one thing and expects the error to contain a fragment naming that reason, so
// the checks in the verifier are told apart.
TEST(Minisign, EveryTamperingIsRefusedWithItsReason) {
  MinisignSigner signer, stranger;
  const auto data = bytes_of("the package");
  const std::string good = signer.sign(data);
  // The copy differs from the signed data in one bit of byte 3.
  auto tampered = data;
  tampered[3] ^= 1;

  // The same key under another key id.
  std::string other_id_key = signer.public_key_file();
  {
    // Takes the 56 base64 characters of the key line after the comment line. Flipping byte 2
    // changes the key id in the minisign layout (two algorithm bytes, eight id bytes, then the
    // key), while the key itself stays the same.
    auto raw = *decode_base64(other_id_key.substr(other_id_key.find('\n') + 1, 56));
    raw[2] ^= 0xff;
    other_id_key = "untrusted comment: x\n" + MinisignSigner::base64(raw) + "\n";
  }
  // The trusted comment changed after signing.
  std::string forged_comment = good;
  // The replacement has the same 12 characters as the text it overwrites, so only the trusted
  // comment's content changes and the global signature over it must fail.
  forged_comment.replace(forged_comment.find("file:quorrel"), 12, "file:evil!!!");

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::span<const std::uint8_t> data;
    const char* reason;
  };
  // The truncated case cuts the signature file in half, so it no longer has the four lines a
  // minisign signature file needs.
  const Case cases[] = {
      {"tampered byte", signer.public_key_file(), good, tampered, "does not match its signature"},
      {"wrong key", stranger.public_key_file(), good, data, "made with another key"},
      {"wrong key id", other_id_key, good, data, "made with another key"},
      {"truncated", signer.public_key_file(), good.substr(0, good.size() / 2), data, "four lines"},
      {"forged trusted comment", signer.public_key_file(), forged_comment, data, "trusted comment"},
      {"garbage key", "not a key", good, data, "key"},
  };
  for (const Case& c : cases) {
    auto verified = verify_text(c.key, c.signature, c.data);
    ASSERT_FALSE(verified) << c.name;
    // find on the error text, so a case passes when its reason fragment appears anywhere in the
    // message.
    EXPECT_NE(verified.error().find(c.reason), std::string::npos) << c.name << ": " << verified.error();
  }
}

// --- versions and manifests ---------------------------------------------------------------

TEST(SemVer, PrecedenceFollowsTheRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.14.22", "0.14.22", 0},       {"0.14.23", "0.14.22", 1},  {"0.15.0", "0.14.99", 1},
      {"1.0.0", "0.99.99", 1},         {"v1.2.3", "1.2.3", 0},     {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},  {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0+build.9", "1.0.0+build.1", 0},
  };
  for (const Case& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = compare(*a, *b);
    // compare may return any magnitude, so the sign is normalised to -1, 0 or 1 before matching.
    // For example, a result of 7 becomes 1.
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
  }
  // Rejected forms: fewer or more than three parts, leading zeros, an empty or zero-led numeric
  // prerelease, letters in place of numbers, and a major number too large to fit.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "a.b.c",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(Manifest, PlatformEntriesDirectFormAndMissingFields) {
  const std::vector<std::string> targets = {"windows-x86_64-nsis", "windows-x86_64"};
  // Three platform entries match; the expected URL is the nsis one, which is listed first in
  // targets, while the linux entry must be ignored.
  auto per_platform = parse_manifest(
      R"({"version":"1.0.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{
          "linux-x86_64":{"url":"https://h/l","signature":"s0"},
          "windows-x86_64":{"url":"https://h/w","signature":"s1"},
          "windows-x86_64-nsis":{"url":"https://h/n","signature":"s2"}}})",
      targets);
  ASSERT_TRUE(per_platform) << per_platform.error();
  EXPECT_EQ(per_platform->url, "https://h/n");
  EXPECT_EQ(per_platform->target, "windows-x86_64-nsis");
  EXPECT_EQ(per_platform->notes, "n");

  // The direct form has url and signature at the top level without platforms; notes are absent, so
  // they come back as nullopt.
  auto direct = parse_manifest(R"({"version":"1.0.0","url":"https://h/d","signature":"s"})", targets);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->url, "https://h/d");
  EXPECT_EQ(direct->notes, std::nullopt);

  struct Case {
    const char* json;
    const char* reason;
  };
  // Each malformed manifest must be refused with an error naming the missing or wrong field, a
  // non-https URL, or the lack of a matching platform.
  const Case bad[] = {
      {"[1]", "not a JSON object"},
      {"{", "not valid JSON"},
      {R"({"url":"https://h","signature":"s"})", "\"version\""},
      {R"({"version":"1.0.0","signature":"s"})", "\"url\""},
      {R"({"version":"1.0.0","url":"https://h"})", "\"signature\""},
      {R"({"version":"1.0.0","url":"http://h","signature":"s"})", "not https"},
      {R"({"version":"1.0.0","notes":5,"url":"https://h","signature":"s"})", "\"notes\""},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h","signature":"s"}}})",
       "no package for this platform"},
  };
  for (const Case& c : bad) {
    auto parsed = parse_manifest(c.json, targets);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << c.json << ": " << parsed.error();
  }
}

// --- the updater against a real HTTPS server ------------------------------------------------

std::vector<std::uint8_t> read_file(const fs::path& path) {
  // Reads the whole file as binary; a missing file gives an empty vector.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Accepts only linux-x86_64, the one platform manifest_for writes. It records the bytes and
// permissions while the package file still exists, because the updater removes it afterwards.
class RecordingInstaller final : public PackageInstaller {
 public:
  std::vector<std::string> targets() const override { return {"linux-x86_64"}; }
  Result<void> install(PackageFile& package, const UpdateRelease&) override {
    installed.push_back(read_file(package.path()));
    modes.push_back(fs::status(package.path()).permissions());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> installed;
  std::vector<fs::perms> modes;
};

// Counts the direct entries of folder, without going into subfolders.
std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class UpdaterAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's thread. It waits for the current delay before answering with the
    // fixture's status and manifest.
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      if (const auto wait = delay.load(); wait.count() > 0) std::this_thread::sleep_for(wait);
      res.status = status;
      res.set_content(manifest, "application/json");
    });
    // Counts every package fetch, so a test can prove that a refused release never downloaded
    // anything.
    server.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      res.set_content(std::string(package.begin(), package.end()), "application/octet-stream");
    });
    server.start();
    std::string pattern = (fs::temp_directory_path() / "quorrel-download-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
    // path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    download_folder = pattern;
  }
  // The handlers read the members below; a request still being answered must end first.
  void TearDown() override {
    // Stopping the server first ends any handler still reading the members before the folder is
    // removed.
    server.stop();
    fs::remove_all(download_folder);
  }

  // Builds a fresh Updater for each call against this server's CA file. It shares the one
  // installer and download folder, so their records and files persist across calls.
  Updater updater(UpdaterLimits limits = {}) {
    return Updater(UpdaterConnection{.endpoints = {server.url("/latest.json")},
                                     .pubkey = signer.public_key_setting(),
                                     .current_version = "0.14.22",
                                     .http = curl_http_client(server.ca_file()),
                                     .installer = installer,
                                     .limits = limits,
                                     .download_folder = download_folder});
  }

  std::string manifest_for(const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Neu","platforms":{"linux-x86_64":{"url":")" +
           server.url("/package") + R"(","signature":)" + nlohmann_quote(signature) + "}}}";
  }
  // Escapes newlines and tabs so that a multi-line minisign signature fits into a JSON string
  // literal.
  static std::string nlohmann_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    return out + "\"";
  }

  HttpsServer server;
  MinisignSigner signer;
  // Shared with every Updater the fixture builds, so installs from separate calls add to the same
  // records.
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  std::vector<std::uint8_t> package = bytes_of("new program bytes");
  std::string manifest;
  int status = 200;
  // Read by a request the client gave up on while the test goes on.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  // Atomic because the handler thread increments it while the test thread reads it.
  std::atomic<int> package_requests{0};
  fs::path download_folder;
};

TEST_F(UpdaterAgainstServer, OnlyANewerVersionIsOffered) {
  // Only a version strictly newer than the current 0.14.22 gives a release; equal or older ones
  // return success with an empty optional.
  for (auto [version, offered] : {std::pair{"0.14.23", true}, {"0.14.22", false}, {"0.9.0", false}}) {
    manifest = manifest_for(version, signer.sign(package));
    auto checked = updater().check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->has_value(), offered) << version;
  }
  // A version that is not semver makes check itself fail, not merely return no offer.
  manifest = manifest_for("zwei", signer.sign(package));
  EXPECT_FALSE(updater().check());
}

TEST_F(UpdaterAgainstServer, ServerFailuresBecomeErrors) {
  manifest = manifest_for("1.0.0", signer.sign(package));
  for (int failing : {404, 500}) {
    status = failing;
    auto checked = updater().check();
    ASSERT_FALSE(checked);
    // The HTTP status code must appear in the error text.
    EXPECT_NE(checked.error().find(std::to_string(failing)), std::string::npos) << checked.error();
  }
  status = 200;
  UpdaterLimits tight;
  // The manifest body is larger than 64 bytes, so the size cap ends the check with this exact
  // message.
  tight.manifest.max_body_bytes = 64;
  auto oversized = updater(tight).check();
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), "die Antwort ist größer als 64 Bytes");

  // The handler waits 1500 ms, well past the 300 ms total timeout, so the client gives up first.
  delay = std::chrono::milliseconds(1500);
  UpdaterLimits quick;
  quick.manifest.total_timeout = std::chrono::milliseconds(300);
  auto slow = updater(quick).check();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Anfrage fehlgeschlagen: Zeitlimit überschritten");

  delay = std::chrono::milliseconds(0);
  // With the server stopped, the connection itself fails.
  server.stop();
  auto gone = updater().check();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Anfrage fehlgeschlagen: keine Verbindung zum Server");
  // Called without a CA file; the http scheme is refused before any connection is tried.
  auto not_https = curl_http_client()->send(get_request("http://127.0.0.1:1/"), HttpLimits{});
  ASSERT_FALSE(not_https);
  EXPECT_EQ(not_https.error(), "nur HTTPS-Adressen sind erlaubt: http://127.0.0.1:1/");
}

TEST_F(UpdaterAgainstServer, AVerifiedPackageIsInstalledAndATamperedOneNever) {
  // Both signing modes must lead to an install of exactly the served bytes.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    package = bytes_of(prehashed ? "new program bytes" : "other program bytes");
    manifest = manifest_for("1.0.0", signer.sign(package, prehashed));
    auto release = updater().check();
    ASSERT_TRUE(release && *release);
    ASSERT_TRUE(updater().download_and_install(**release));
    ASSERT_FALSE(installer->installed.empty());
    EXPECT_EQ(installer->installed.back(), package);
    // The package reaches the installer with mode 0600.
    EXPECT_EQ(installer->modes.back(), fs::perms::owner_read | fs::perms::owner_write) << "readable by its owner alone";
    // The download folder is empty again once the install has returned.
    EXPECT_EQ(files_in(download_folder), 0u);

    const std::size_t installs = installer->installed.size();
    package.back() ^= 1;  // the server now serves other bytes under the old signature
    auto refused = updater().download_and_install(**release);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
    // The installer was not called for the refused package.
    EXPECT_EQ(installer->installed.size(), installs);
    EXPECT_EQ(files_in(download_folder), 0u) << "a refused package leaves no file";
  }

  // Signed with another key: refused before anything is fetched.
  MinisignSigner stranger;
  manifest = manifest_for("1.0.0", stranger.sign(package));
  const int fetched = package_requests.load();
  auto release = updater().check();
  ASSERT_TRUE(release && *release);
  auto refused = updater().download_and_install(**release);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another key"), std::string::npos) << refused.error();
  EXPECT_EQ(package_requests.load(), fetched);
}

// A child process downloads a large package whose signature does not match; it reports
// how far its peak resident memory rose and what the updater answered.
TEST_F(UpdaterAgainstServer, ALargePackageIsStreamedThroughAFileAndRemovedWhenRefused) {
  // 192 MiB, served as repeated 64 KiB pieces of 'q'. The content is uniform, so the provider
  // ignores offset and writes at most length bytes each call.
  constexpr std::size_t kPackageSize = std::size_t{192} << 20;
  server.routes().Get("/large", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPackageSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string piece(std::size_t{1} << 16, 'q');
                               sink.write(piece.data(), std::min(length, piece.size()));
                               (void)offset;
                               return true;
                             });
  });
  UpdateRelease release{.version = "1.0.0",
                        .notes = std::nullopt,
                        .pub_date = std::nullopt,
                        .url = server.url("/large"),
                        .signature = signer.sign(bytes_of("something else")),
                        .target = "linux-x86_64"};
  // Built before fork so that the child inherits a ready Updater.
  const Updater large = updater();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child measures its own peak resident set, free of what the test process has already used.
  // _exit skips gtest's exit handlers in the copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto outcome = large.download_and_install(release);
    ::getrusage(RUSAGE_SELF, &after);
    const std::string text = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" +
                             (outcome ? std::string("installed") : outcome.error());
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent closed its write end, so read returns 0 once the child has exited and the whole
  // report has been collected.
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  // ru_maxrss is in KiB on Linux, so the limit 48 * 1024 means 48 MiB, a quarter of the package.
  const long grown_kib = std::stol(text.substr(0, newline));
  const std::string answer = text.substr(newline + 1);
  EXPECT_NE(answer.find("does not match its signature"), std::string::npos) << answer;
  EXPECT_LT(grown_kib, 48 * 1024) << "peak memory rose by " << grown_kib << " KiB for a "
                                  << (kPackageSize >> 20) << " MiB package";
  // The download folder lives on the shared filesystem, so the child's refusal must have removed
  // its file.
  EXPECT_EQ(files_in(download_folder), 0u);
  EXPECT_TRUE(installer->installed.empty());
}

TEST_F(UpdaterAgainstServer, ADownloadFirstClearsAwayWhatDownloadsThatNeverEndedLeft) {
  // A file with the updater's download prefix stands for an interrupted download. The log file has
  // another name and must survive the cleanup.
  std::ofstream(download_folder / ".quorrel-update-Ab12Cd") << "half a package from a run that was cut short";
  std::ofstream(download_folder / "quorrel.log") << "not ours to remove";
  manifest = manifest_for("1.0.0", signer.sign(package));
  auto release = updater().check();
  ASSERT_TRUE(release && *release);
  ASSERT_TRUE(updater().download_and_install(**release));
  EXPECT_EQ(installer->installed.back(), package);
  EXPECT_FALSE(fs::exists(download_folder / ".quorrel-update-Ab12Cd"));
  EXPECT_TRUE(fs::exists(download_folder / "quorrel.log"));
}

// The updater has no endpoints here, yet building the app must still remove leftover download
// files and keep the program file.
TEST(UpdaterPlugin, AtStartLeftoversGoAlsoWithoutAnUpdateAddress) {
  std::string pattern = (fs::temp_directory_path() / "quorrel-start-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  std::ofstream(folder / ".quorrel-update-x9Y8z7") << "left by a program that was quit during a download";
  std::ofstream(folder / "quorrel") << "the program";
  AppConfig config;
  config.product_name = "Test";
  config.version = "1.0.0";
  config.identifier = "org.example.updater-start";
  ASSERT_TRUE(config.updater.endpoints.empty());
  auto app = Builder()
                 .backend(std::make_unique<HeadlessBackend>())
                 .plugin(updater_plugin(nullptr, nullptr, folder))
                 .build(config);
  ASSERT_TRUE(app) << app.error();
  EXPECT_FALSE(fs::exists(folder / ".quorrel-update-x9Y8z7"));
  EXPECT_TRUE(fs::exists(folder / "quorrel"));
  // The plugin keeps the given folder in its settings state.
  EXPECT_EQ(app->handle().state<UpdaterSettings>().download_folder, folder);
  fs::remove_all(folder);
}

// --- the Linux installer -------------------------------------------------------------------

TEST(FileReplaceInstaller, ReplacesTheProgramWholeAndRefusesASharedFolder) {
  // The process id in the folder name keeps parallel test runs apart.
  const fs::path folder = fs::temp_directory_path() / ("quorrel-install-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path program = folder / "quorrel";
  std::ofstream(program) << "old";
  FileReplaceInstaller installer(program);
  // Each call creates a fresh package file inside the install folder, holding a small shell
  // script.
  auto downloaded = [&] {
    auto file = PackageFile::create(folder);
    EXPECT_TRUE(file && file->append(bytes_of("#!/bin/sh\necho new\n")));
    return std::move(*file);
  };
  auto package = downloaded();
  ASSERT_TRUE(installer.install(package, UpdateRelease{}));
  std::ifstream in(program);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\necho new\n");
  // The owner execute bit must be set on the replaced program.
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Only the program remains, so the package file was moved into place or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no leftovers

  ::chmod(folder.c_str(), 0777);
  // The folder is now writable by every user (0777), so the installer must refuse to replace the
  // program in it.
  auto second = downloaded();
  auto refused = installer.install(second, UpdateRelease{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("other users can write"), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorrel::framework
