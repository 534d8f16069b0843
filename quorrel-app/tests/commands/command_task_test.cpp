// Commands that run as tasks: however many the page sends, and whether or not a thread can
// be had for them, each is answered and the program goes on.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using framework::Bytes;
using framework::Json;
using testing::error_text;

constexpr std::string_view kNotStarted = "Befehl konnte nicht gestartet werden: ";

std::size_t threads_now() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Replies to get_preview_frame without a picture: the 8-byte number, or the refusal.
struct Tally {
  int numbers = 0;
  int refused = 0;
  std::vector<std::string> other;
};

Tally tally(std::vector<std::future<framework::InvokeResponse>>& replies) {
  Tally t;
  for (auto& reply : replies) {
    if (reply.wait_for(60s) != std::future_status::ready) {
      t.other.push_back("<no reply>");
      continue;
    }
    const framework::InvokeResponse answer = reply.get();
    if (const auto* bytes = std::get_if<Bytes>(&answer); bytes && bytes->size() == 8) {
      ++t.numbers;
    } else if (error_text(answer).starts_with(kNotStarted)) {
      ++t.refused;
    } else {
      t.other.push_back(error_text(answer));
    }
  }
  return t;
}

class CommandTasks : public testing::CommandsApp {
 protected:
  // With no picture, each call waits its full half second in real time, holding whatever
  // it runs on.
  std::vector<std::future<framework::InvokeResponse>> send_waiting_calls(int count) {
    std::vector<std::future<framework::InvokeResponse>> replies;
    for (int i = 0; i < count; ++i) replies.push_back(send("get_preview_frame", Json{{"after", 0}}));
    return replies;
  }
};

TEST_F(CommandTasks, AThousandWaitingCallsAreAllAnsweredOnABoundedNumberOfThreads) {
  command_waits = nullptr;
  start();
  const std::size_t before = threads_now();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) {
      peak.store(std::max(peak.load(), threads_now()));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto replies = send_waiting_calls(1000);
  const Tally t = tally(replies);
  watching.store(false);
  watcher.join();

  EXPECT_TRUE(t.other.empty()) << t.other.front();
  EXPECT_EQ(t.numbers + t.refused, 1000);
  EXPECT_GT(t.numbers, 0);
  EXPECT_LT(peak.load() - before, 100u) << "threads while 1000 calls wait";
  EXPECT_EQ(error_text(call("get_engine_note")), "<no error: null>") << "tasks run again once the queue is empty";
}

// Lowers the calling user's process limit to nothing, so no thread can be started; as root
// (which the limit does not bind) the process runs as nobody meanwhile. Both are undone on
// the way out, so the child can clean up behind itself.
class NoNewThreads {
 public:
  NoNewThreads() {
    getrlimit(RLIMIT_NPROC, &saved_);
    if (as_root_ && setresuid(65534, 65534, 0) != 0) std::perror("setresuid");
    const rlimit none{0, saved_.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::perror("setrlimit");
  }
  ~NoNewThreads() {
    setrlimit(RLIMIT_NPROC, &saved_);
    if (as_root_ && setresuid(0, 0, 0) != 0) std::perror("setresuid");
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  const bool as_root_ = geteuid() == 0;
  rlimit saved_{};
};

// The runtime's task threads alive now.
std::size_t task_threads_now() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "quorrel-async") ++count;
  }
  return count;
}

TEST_F(CommandTasks, WithoutNewThreadsCallsWaitForABusyTaskThreadAndWithNoneLeftAreAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        command_waits = nullptr;
        start();
        // A call under way holds a task thread when no more can be started.
        auto replies = send_waiting_calls(1);
        for (int i = 0; i < 300 && task_threads_now() == 0; ++i) std::this_thread::sleep_for(10ms);
        Tally queued;
        Tally refused;
        std::string settings;
        {
          NoNewThreads limit;
          for (auto& reply : send_waiting_calls(8)) replies.push_back(std::move(reply));
          queued = tally(replies);
          // Once the idle task threads have ended, nothing could take a call: each is refused
          // with an answer.
          for (int i = 0; i < 300 && task_threads_now() > 0; ++i) std::this_thread::sleep_for(100ms);
          auto unstartable = send_waiting_calls(4);
          refused = tally(unstartable);
          settings = error_text(call("get_settings"));
        }
        std::filesystem::remove_all(home.path());
        const bool ok = queued.other.empty() && queued.numbers == 9 && refused.other.empty() &&
                        refused.refused == 4 && settings.starts_with("<no error: {");
        if (!ok) {
          std::fprintf(stderr, "queued: numbers %d, refused %d; without threads: numbers %d, refused %d; settings %s\n",
                       queued.numbers, queued.refused, refused.numbers, refused.refused, settings.c_str());
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorrel
