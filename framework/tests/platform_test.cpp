/*
 * Tests the Linux platform layer: PathResolver's folders under an injected environment, the
 * autostart desktop entry and its Exec quoting, and the single-instance lock on a Unix socket. In
 * the lock tests the first acquire gets a handler and becomes First, and later acquires on the
 * same socket hand their SecondStart to that handler. They cover byte-exact messages, idle and
 * slow peers, races over a stale socket file, and, when the probe program is built in, two real
 * processes. Each test works in a scratch folder keyed by this process id.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <map>
#include <thread>

#include "quorrel/framework/autostart.hpp"
#include "quorrel/framework/paths.hpp"
#include "quorrel/framework/single_instance.hpp"

namespace fs = std::filesystem;

namespace quorrel::framework {
namespace {

using namespace std::chrono_literals;

// Wipes what an earlier run left, so each test starts from an empty folder; the process id keeps
// parallel test processes apart.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("framework-test-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The map is copied into the lambda, so PathResolver sees only the listed variables and any other
// name reads as unset.
PathResolver::Environment env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, XdgFoldersNamedAfterTheIdentifier) {
  const PathResolver xdg("com.example.app", "/opt/app",
                         env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "rel"}}));
  EXPECT_EQ(*xdg.app_data_dir(), fs::path("/d/com.example.app"));
  EXPECT_EQ(*xdg.app_log_dir(), fs::path("/s/com.example.app"));
  EXPECT_EQ(*xdg.app_config_dir(), fs::path("/home/u/.config/com.example.app")) << "a relative XDG value is ignored";
  EXPECT_EQ(*xdg.resource_dir(), fs::path("/opt/app"));

  // With only HOME set, data and log fall back to .local/share and .local/state under it.
  const PathResolver home("com.example.app", "/opt/app", env({{"HOME", "/home/u"}}));
  EXPECT_EQ(*home.app_data_dir(), fs::path("/home/u/.local/share/com.example.app"));
  EXPECT_EQ(*home.app_log_dir(), fs::path("/home/u/.local/state/com.example.app"));

  // With neither HOME nor a resource folder, the data, log and resource lookups give nothing
  // rather than a guessed path.
  const PathResolver nowhere("com.example.app", "", env({}));
  EXPECT_FALSE(nowhere.app_data_dir());
  EXPECT_FALSE(nowhere.app_log_dir());
  EXPECT_FALSE(nowhere.resource_dir());
}

TEST(Paths, ResourcesStayInsideTheResourceFolder) {
  const PathResolver paths("com.example.app", "/opt/app", env({}));
  // Every other case would leave /opt/app: a leading parent step, a parent step after a real
  // folder that still climbs out, an absolute path, and the empty path.
  EXPECT_EQ(*paths.resolve_resource("models/a.onnx"), fs::path("/opt/app/models/a.onnx"));
  EXPECT_FALSE(paths.resolve_resource("../etc/passwd"));
  EXPECT_FALSE(paths.resolve_resource("models/../../x"));
  EXPECT_FALSE(paths.resolve_resource("/etc/passwd"));
  EXPECT_FALSE(paths.resolve_resource(""));
}

TEST(Autostart, WritesAQuotedDesktopEntryAndRemovesIt) {
  const fs::path dir = scratch("autostart");
  // The program path holds a space, so Exec must quote it while the plain argument stays bare; the
  // entry lands as Quo.desktop inside the given folder.
  const Autostart autostart("Quo", "/opt/my app/quo", {"--minimized"}, dir / "autostart");
  EXPECT_EQ(*autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(*autostart.is_enabled(), true);
  std::ifstream in(dir / "autostart" / "Quo.desktop");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my app/quo\" --minimized\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(*autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
}

TEST(Autostart, ExecQuotingOfReservedCharacters) {
  // Cases as checked: a plain word is kept, whitespace forces quotes, a percent sign is doubled, a
  // dollar sign and double quotes are backslash-escaped inside quotes, and the empty argument
  // becomes two quotes.
  EXPECT_EQ(quote_exec_argument("plain"), "plain");
  EXPECT_EQ(quote_exec_argument("a b"), "\"a b\"");
  EXPECT_EQ(quote_exec_argument("50%"), "50%%");
  EXPECT_EQ(quote_exec_argument("$HOME"), "\"\\$HOME\"");
  EXPECT_EQ(quote_exec_argument("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quote_exec_argument(""), "\"\"");
}

TEST(SingleInstance, StartMessagesRoundTripAndRubbishIsRefused) {
  const SecondStart start{{"prog", "--minimized", "ü"}, "/home/u"};
  auto decoded = decode_second_start(encode_second_start(start));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, start.args);
  EXPECT_EQ(decoded->cwd, start.cwd);
  // Refused in turn: empty text, a wrong top-level type, a non-string argument, a missing cwd,
  // args that are not a list, byte values above 255 or below 0, bytes that are not a list, and a
  // bytes object with an extra key.
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"args\":\"x\",\"cwd\":\"/\"}",
                          "{\"args\":[{\"bytes\":[256]}],\"cwd\":\"/\"}", "{\"args\":[{\"bytes\":[-1]}],\"cwd\":\"/\"}",
                          "{\"args\":[{\"bytes\":\"x\"}],\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":{\"bytes\":[1],\"x\":1}}"}) {
    EXPECT_FALSE(decode_second_start(bad)) << bad;
  }
}

TEST(SingleInstance, ArgumentsAndFoldersThatAreNotUtf8ArriveUnchanged) {
  // Latin-1 bytes, a lone lead byte, an encoded surrogate and an embedded zero (the three-argument
  // string keeps it) must survive both the encoder and the trip over the socket.
  const SecondStart start{{"prog", "caf\xE9", "\xFF\xFE", std::string("a\0b", 3), "\xC3", "\xED\xA0\x80"},
                          "/home/j\xFCrgen"};
  auto decoded = decode_second_start(encode_second_start(start));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, start.args);
  EXPECT_EQ(decoded->cwd, start.cwd);

  const fs::path socket = scratch("bytes") / "test.sock";
  std::promise<SecondStart> handed;
  // Only the first acquire brings a handler; it fulfils the promise, so the test blocks on the
  // future until the handed start arrives.
  auto first = InstanceLock::acquire(socket, {{"a"}, "/"}, [&](SecondStart s) { handed.set_value(std::move(s)); });
  ASSERT_TRUE(first) << first.error();
  auto second = InstanceLock::acquire(socket, start, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, InstanceLock::Outcome::HandedOver);
  const SecondStart got = handed.get_future().get();
  EXPECT_EQ(got.args, start.args);
  EXPECT_EQ(got.cwd, start.cwd);
}

// The listener answers before it hands the start on.
bool eventually(const std::function<bool()>& condition) {
  // Up to 500 tries at 10 ms, about five seconds, then one last check so a condition that turned
  // true at the end still counts.
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Opens a bare client connection that sends nothing, the kind of peer the idle tests need; on a
// failed connect the descriptor is closed and -1 returned.
int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, IdleConnectionsDoNotHoldUpARealStart) {
  const fs::path socket = scratch("idle") / "test.sock";
  std::atomic<int> handed{0};
  auto first = InstanceLock::acquire(socket, {{"a"}, "/"}, [&](SecondStart) { ++handed; });
  ASSERT_TRUE(first) << first.error();
  // More idle peers than the second start's patience could wait out one after another.
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(connect_to(socket));
    ASSERT_GE(idle.back(), 0);
  }
  auto second = InstanceLock::acquire(socket, {{"b"}, "/"}, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, InstanceLock::Outcome::HandedOver);
  // The idle peers never sent a message, so exactly one start, the second acquire's, reaches the
  // handler.
  EXPECT_TRUE(eventually([&] { return handed.load() == 1; }));
  for (const int fd : idle) ::close(fd);
}

TEST(SingleInstance, AMessageTricklingInPastItsDeadlineIsDropped) {
  const fs::path socket = scratch("trickle") / "test.sock";
  std::atomic<int> handed{0};
  // The fourth argument gives the listener 100 ms for a message; at 20 ms a byte the message takes
  // far longer.
  auto first = InstanceLock::acquire(socket, {{"a"}, "/"}, [&](SecondStart) { ++handed; }, 100ms);
  ASSERT_TRUE(first) << first.error();
  const int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  // Each byte well within the deadline, the whole message far beyond it.
  const std::string message = encode_second_start({{"slow", "start"}, "/"});
  bool cut_off = false;
  for (const char c : message) {
    // A failed send means the listener already closed the connection; MSG_NOSIGNAL keeps that from
    // raising SIGPIPE.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::shutdown(fd, SHUT_WR);
  char reply[2] = {};
  const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  EXPECT_TRUE(cut_off || got <= 0) << "the listener answered a message that came too late";
  EXPECT_EQ(handed.load(), 0);

  // After dropping the slow peer the listener must still serve an ordinary start.
  auto second = InstanceLock::acquire(socket, {{"b"}, "/"}, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, InstanceLock::Outcome::HandedOver);
  EXPECT_TRUE(eventually([&] { return handed.load() == 1; }));
}

TEST(SingleInstance, InOneProcessTheSecondAcquireHandsOver) {
  const fs::path socket = scratch("lock") / "test.sock";
  std::vector<SecondStart> starts;
  std::mutex mutex;
  // Starts are collected under the mutex because the test thread reads them while the handler may
  // be called elsewhere.
  auto first = InstanceLock::acquire(socket, {{"a"}, "/"}, [&](SecondStart s) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(s));
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, InstanceLock::Outcome::First);
  auto second = InstanceLock::acquire(socket, {{"b", "--minimized"}, "/tmp"}, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, InstanceLock::Outcome::HandedOver);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"b", "--minimized"}));
    EXPECT_EQ(starts[0].cwd, "/tmp");
  }
  // Releasing the first lock frees the socket, so the next acquire finds no listener and becomes
  // First.
  first->second->release();
  auto third = InstanceLock::acquire(socket, {{"c"}, "/"}, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, InstanceLock::Outcome::First) << "a released lock lets the next process be first";
}

TEST(SingleInstance, StartsRacingOverAStaleSocketLeaveExactlyOneFirst) {
  const fs::path socket = scratch("race") / "test.sock";
  for (int round = 0; round < 20; ++round) {
    // What a crashed instance leaves behind: a socket file nobody listens on.
    {
      // Binding and closing without listen leaves the socket file in place with nobody accepting
      // on it.
      const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket.c_str());
      ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(stale);
    }
    constexpr int kStarts = 6;
    std::vector<Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>>> outcomes(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      // Each thread writes only its own slot, so the shared vector needs no lock; the joins below
      // publish the results.
      starts.emplace_back([&, i] { outcomes[i] = InstanceLock::acquire(socket, {{"s"}, "/"}, [](SecondStart) {}); });
    }
    for (auto& t : starts) t.join();
    int first = 0;
    for (auto& outcome : outcomes) {
      ASSERT_TRUE(outcome) << outcome.error();
      if (outcome->first == InstanceLock::Outcome::First) ++first;
    }
    ASSERT_EQ(first, 1) << "round " << round;
    // The winner ends; the next round starts from a stale socket again.
    for (auto& outcome : outcomes) {
      // Only outcomes that carry a lock object are released; the check skips those without one.
      if (outcome->second) {
        outcome->second->release();
      }
    }
  }
}

#ifdef QUORREL_INSTANCE_PROBE
// A missing file reads as an empty string, since a stream that failed to open yields nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Up to 500 tries at 20 ms, about ten seconds, for slower real processes.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t start_probe(const std::string& identifier, const fs::path& report, const fs::path& cwd,
                  std::vector<std::string> args) {
  // The child moves to the given folder and replaces itself with the probe, passing identifier,
  // report path and extra arguments; exit codes 9 and 10 tell a failed chdir from a failed exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(9);
    std::vector<std::string> all{QUORREL_INSTANCE_PROBE, identifier, report.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(10);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    // Polls without blocking for about ten seconds; a death by signal reads as 128, and on timeout
    // the child is killed, reaped and -1 returned.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(SingleInstance, ASecondProcessHandsItsStartToTheRunningOneAndEndsBeforeBuilding) {
  const fs::path dir = scratch("two-process");
  // The process id in the identifier keeps concurrent test runs from meeting at the same lock.
  const std::string identifier = "org.example.probe-" + std::to_string(::getpid());
  const fs::path first_report = dir / "first.txt";
  const fs::path second_report = dir / "second.txt";
  const fs::path elsewhere = scratch("elsewhere");

  const pid_t first = start_probe(identifier, first_report, dir, {});
  ASSERT_TRUE(wait_for([&] { return read_file(first_report).find("ready") != std::string::npos; }));

  const pid_t second = start_probe(identifier, second_report, elsewhere, {"--minimized", "x y"});
  EXPECT_EQ(wait_exit(second), 0);
  // A second process that wrote nothing to its report ended before building, having handed its
  // start over.
  EXPECT_FALSE(fs::exists(second_report)) << "the second process got as far as: " << read_file(second_report);
  EXPECT_TRUE(wait_for([&] { return read_file(first_report).find("start " + elsewhere.string() + " --minimized x y\n") != std::string::npos; }))
      << read_file(first_report);

  // The quitter's --quit is handed to the first instance, which then ends by itself with code 0.
  const pid_t quitter = start_probe(identifier, second_report, elsewhere, {"--quit"});
  EXPECT_EQ(wait_exit(quitter), 0);
  EXPECT_EQ(wait_exit(first), 0) << "the first instance quits on the handed-over --quit";
  // The first report lists build, readiness and both handed starts in order, each with the
  // caller's folder and arguments.
  EXPECT_EQ(read_file(first_report), "built\nready\nstart " + elsewhere.string() + " --minimized x y\nstart " +
                                          elsewhere.string() + " --quit\n");
}
#endif

}  // namespace
}  // namespace quorrel::framework
