/*
 * Tests the application framework end to end on a headless backend. A Builder collects plugins,
 * managed state, hooks and an invoke handler, and build() starts the plugins and returns the App.
 * The Running helper then drives the App's loop on a separate thread while the test acts through
 * the backend's Control as a page would. Invoke replies arrive as futures read through get(), and
 * window, event and dialog results are read back from Control. The TaskRuntime tests cover the
 * elastic worker pool on its own, using a replaceable thread-start hook to force the refusal
 * paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <system_error>
#include <thread>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"

namespace quorrel::framework {
namespace {

using namespace std::chrono_literals;

// Configuration shared by the App tests: one hidden window labelled main, whose sizes the first
// test reads back from the backend. Its grants let main call only the event listen and unlisten
// commands and the dialog confirm command, so every other framework command is refused on it.
AppConfig test_config() {
  AppConfig config;
  config.product_name = "Test";
  config.version = "1.2.3";
  config.identifier = "org.example.framework-test";
  WindowConfig main;
  main.label = "main";
  main.title = "Test window";
  main.inner_size = {460, 900};
  main.min_inner_size = Size{420, 600};
  main.visible = false;
  config.windows.push_back(main);
  config.grants = {Grant{{"main"}, {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm"}}};
  return config;
}

// Waits at most five seconds for an invoke reply. A reply that never comes becomes an InvokeError
// with the text <no reply>, so a lost answer fails the comparison instead of hanging the test.
InvokeResponse get(std::future<InvokeResponse> future) {
  if (future.wait_for(5s) != std::future_status::ready) return InvokeError{"<no reply>"};
  return future.get();
}

// Plugin that appends plugin <name> to a shared log when initialized, so a test can check that
// plugins start in registration order and before setup.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string name() const override { return name_; }
  Result<void> initialize(AppHandle&) override {
    log_.push_back("plugin " + name_);
    return {};
  }

 private:
  std::string name_;
  // Borrowed reference: the log vector must outlive the plugin.
  std::vector<std::string>& log_;
};

// Runs the application's loop on a thread of its own, as the main thread would.
struct Running {
  // Members are initialized in declaration order, so app is moved in before handle is taken from
  // it. The thread starts only in the body, once every member exists, because it touches app and
  // exit_code.
  explicit Running(App built, std::shared_ptr<HeadlessBackend::Control> c)
      : app(std::move(built)), handle(app.handle()), control(std::move(c)) {
    loop = std::thread([this] { exit_code = app.run_return(); });
  }
  // exit(0) must come before join: the loop only returns after an exit request, so joining first
  // would block forever.
  ~Running() {
    handle.exit(0);
    loop.join();
  }
  App app;
  AppHandle handle;
  std::shared_ptr<HeadlessBackend::Control> control;
  std::thread loop;
  // Written by the loop thread when run_return returns; it stays -1 until then.
  int exit_code = -1;
};

// Managed state of a type registered nowhere else, used to check lookup by type.
struct Counter {
  int value = 0;
};

TEST(App, StartsPluginsInOrderThenCreatesWindowsHiddenThenRunsSetupOnTheLoopThread) {
  std::vector<std::string> log;
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  std::thread::id setup_thread;
  bool window_hidden_at_setup = false;
  // Plugins are initialized inside build(), before any loop runs, while setup is only called once
  // the loop has started.
  auto app = Builder()
                 .backend(std::move(backend))
                 .plugin(std::make_unique<RecordingPlugin>("first", log))
                 .plugin(std::make_unique<RecordingPlugin>("second", log))
                 .manage<Counter>(Counter{7})
                 .setup([&](AppHandle& app) -> Result<void> {
                   setup_thread = std::this_thread::get_id();
                   auto window = app.get_window("main");
                   // value_or(true) makes an unknown visibility count as visible, so the flag is
                   // set only when the window exists and reports itself hidden.
                   window_hidden_at_setup = window && !window->is_visible().value_or(true);
                   log.push_back("setup");
                   return {};
                 })
                 .build(test_config());
  ASSERT_TRUE(app) << app.error();
  // Setup has not run yet at this point: only the two plugins have logged, in the order they were
  // added.
  EXPECT_EQ(log, (std::vector<std::string>{"plugin first", "plugin second"}));
  Running running(std::move(*app), control);
  ASSERT_TRUE(control->wait_ready());
  EXPECT_EQ(log.back(), "setup");
  EXPECT_TRUE(window_hidden_at_setup);
  // Setup ran on the loop thread, not on the thread that built the app.
  EXPECT_EQ(setup_thread, running.loop.get_id());
  const auto window = control->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->min_inner_size, (Size{420, 600}));
  EXPECT_EQ(window->inner_size, (Size{460, 900}));
  // The Counter{7} given to the builder is found by type through the handle after startup.
  EXPECT_EQ(running.handle.state<Counter>().value, 7);
}

TEST(App, FailedSetupEndsThroughTheFailureHook) {
  auto backend = std::make_unique<HeadlessBackend>();
  std::vector<std::string> failures;
  auto app = Builder()
                 .backend(std::move(backend))
                 .setup([](AppHandle&) -> Result<void> { return error("no tray"); })
                 .on_failure([&](std::string_view what) { failures.emplace_back(what); })
                 .build(test_config());
  ASSERT_TRUE(app);
  // A setup that returns an error makes run_return give 101. The error goes to the failure hook
  // with the prefix shown, instead of the loop running.
  EXPECT_EQ(app->run_return(), 101);
  EXPECT_EQ(failures, std::vector<std::string>{"Failed to setup app: no tray"});
}

TEST(App, RefusesAnInvalidIdentifierAndATypeRegisteredTwice) {
  AppConfig config = test_config();
  // An identifier containing path parts makes build() fail.
  config.identifier = "../evil";
  EXPECT_FALSE(Builder().backend(std::make_unique<HeadlessBackend>()).build(config));
  // Registering one state type twice on the builder is detected at build(), whose error text names
  // the problem.
  auto twice = Builder().backend(std::make_unique<HeadlessBackend>()).manage<Counter>().manage<Counter>().build(test_config());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("registered twice"), std::string::npos);
}

TEST(App, StatesAreRegisteredOnceAndFoundByTypeFromAnyThread) {
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  auto app = Builder().backend(std::move(backend)).build(test_config());
  ASSERT_TRUE(app);
  Running running(std::move(*app), control);
  // Before registration, try_state gives null and state throws std::logic_error.
  EXPECT_EQ(running.handle.try_state<Counter>(), nullptr);
  EXPECT_THROW(running.handle.state<Counter>(), std::logic_error);
  EXPECT_TRUE(running.handle.manage<Counter>(Counter{1}));
  // A second manage of the same type returns false and keeps the first value, which the other
  // thread below still reads as 1.
  EXPECT_FALSE(running.handle.manage<Counter>(Counter{2}));
  int seen = 0;
  std::thread([&] { seen = running.handle.state<Counter>().value; }).join();
  EXPECT_EQ(seen, 1);
}

TEST(App, InvokeRoutesProgramCommandsAndRejectsUnknownNames) {
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  auto app = Builder()
                 .backend(std::move(backend))
                 .invoke_handler([](AppHandle&, Invoke& call) {
                   // A handler returns true once it has taken the call, whether it answers now or
                   // later. Returning false lets the framework answer that the command is unknown.
                   // The comma operator discards resolve's own result.
                   if (call.command == "echo") return call.resolver.resolve(std::get<Json>(call.body)), true;
                   if (call.command == "bytes") return call.resolver.resolve_raw({1, 2, 3}), true;
                   if (call.command == "later") {
                     // The call is moved into a detached thread, so the reply comes after the
                     // handler has returned, and from another thread.
                     std::thread([call = std::move(call)] { call.resolver.reject("später"); }).detach();
                     return true;
                   }
                   if (call.command == "forgotten") return true;  // handled, never answered
                   return false;
                 })
                 .build(test_config());
  ASSERT_TRUE(app);
  Running running(std::move(*app), control);
  EXPECT_EQ(get(control->invoke("main", "echo", Json{{"a", 1}})), InvokeResponse(ReplyJson{{"a", 1}}));
  EXPECT_EQ(get(control->invoke("main", "bytes")), InvokeResponse(Bytes{1, 2, 3}));
  EXPECT_EQ(get(control->invoke("main", "later")), InvokeResponse(InvokeError{"später"}));
  // Command names are matched exactly: Echo is not echo, so the handler returns false and the
  // framework answers Command Echo not found.
  EXPECT_EQ(get(control->invoke("main", "Echo")), InvokeResponse(InvokeError{"Command Echo not found"}));
  // A call that was taken but dropped without an answer is still answered by the framework, so the
  // page's future does not wait forever.
  EXPECT_EQ(get(control->invoke("main", "forgotten")), InvokeResponse(InvokeError{"command ended without a reply"}));
}

TEST(App, AHandlerThatFailsAfterTakingTheCallStillAnswersIt) {
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  std::vector<std::string> failures;
  auto app = Builder()
                 .backend(std::move(backend))
                 .invoke_handler([](AppHandle&, Invoke& call) -> bool {
                   // As a handler does whose task cannot be started: the call went into the task.
                   Invoke taken = std::move(call);
                   // The call was moved out before the throw, so the framework no longer holds it.
                   // The test expects the page still gets the exception's text as its reply.
                   throw std::runtime_error("no thread for " + taken.command);
                 })
                 .on_failure([&](std::string_view what) { failures.emplace_back(what); })
                 .build(test_config());
  ASSERT_TRUE(app);
  Running running(std::move(*app), control);
  EXPECT_EQ(get(control->invoke("main", "work")), InvokeResponse(InvokeError{"no thread for work"}));
  // A second identical call shows the loop survives the exception and keeps dispatching.
  EXPECT_EQ(get(control->invoke("main", "work")), InvokeResponse(InvokeError{"no thread for work"}));
  // Each of the two failures is also reported once to the failure hook, with the prefix command
  // work failed.
  EXPECT_EQ(failures, std::vector<std::string>(2, "command work failed: no thread for work"));
}

TEST(InvokeResolver, AnswersOnlyOnce) {
  std::vector<InvokeResponse> answers;
  // The resolver forwards its single answer to the given sink; here the sink collects every
  // response it receives.
  InvokeResolver resolver([&](InvokeResponse r) { answers.push_back(std::move(r)); });
  EXPECT_TRUE(resolver.resolve(1));
  // Once the call is resolved, later answers return false and never reach the sink.
  EXPECT_FALSE(resolver.reject("late"));
  EXPECT_TRUE(resolver.answered());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], InvokeResponse(ReplyJson(1)));
}

TEST(App, FrameworkCommandsOnlyAsGrantedAndEventsReachListeningPagesAsData) {
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  // The process plugin is registered, but none of its commands is granted to main, so registration
  // alone does not make a command callable.
  auto app = Builder().backend(std::move(backend)).plugin(dialog_plugin()).plugin(process_plugin()).build(test_config());
  ASSERT_TRUE(app);
  Running running(std::move(*app), control);

  // Each of these commands is either unregistered or ungranted for main. Both cases get the same
  // not allowed reply, and the refused close leaves the window in place.
  for (const char* refused : {"plugin:window|close", "plugin:process|exit", "plugin:updater|install", "plugin:event|emit"}) {
    const auto reply = get(control->invoke("main", refused));
    ASSERT_TRUE(std::holds_alternative<InvokeError>(reply)) << refused;
    EXPECT_EQ(std::get<InvokeError>(reply).text, std::string(refused) + " not allowed on window main");
  }
  EXPECT_TRUE(control->window("main")) << "the refused close changed nothing";

  // Emitting with no listener sends nothing to any page.
  running.handle.emit("app://nobody-listens", 1);
  // listen replies with the handler id it was given, here 5, which unlisten later passes back as
  // eventId.
  EXPECT_EQ(get(control->invoke("main", "plugin:event|listen", Json{{"event", "app://update"}, {"target", "Any"}, {"handler", 5}})),
            InvokeResponse(ReplyJson(5)));
  running.handle.emit("app://update", Json{{"version", "</script>"}});
  running.handle.emit("app://other", 2);
  auto events = control->sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].event, "app://update");
  EXPECT_EQ(events[0].payload, (ReplyJson{{"version", "</script>"}}));

  EXPECT_EQ(get(control->invoke("main", "plugin:event|unlisten", Json{{"event", "app://update"}, {"eventId", 5}})),
            InvokeResponse(ReplyJson()));
  running.handle.emit("app://update", 3);
  // After unlisten the same event is no longer delivered, so the count stays at one.
  EXPECT_EQ(control->sent_events().size(), 1u);

  // Presets the backend's answer for the next confirm dialog. The request's message is recorded so
  // the test can inspect it.
  control->answer_confirm(true);
  EXPECT_EQ(get(control->invoke("main", "plugin:dialog|confirm", Json{{"message", "Einverstanden?"}})),
            InvokeResponse(ReplyJson(true)));
  ASSERT_EQ(control->confirm_requests().size(), 1u);
  EXPECT_EQ(control->confirm_requests()[0].message, "Einverstanden?");
}

TEST(App, CloseRequestCanBePreventedAndWindowOpsRunOnTheLoop) {
  auto backend = std::make_unique<HeadlessBackend>();
  auto control = backend->control();
  bool keep = true;
  std::vector<WindowEvent::Kind> seen;
  auto app = Builder()
                 .backend(std::move(backend))
                 .on_window_event([&](WindowHandle& window, WindowEvent& event) {
                   seen.push_back(event.kind());
                   if (event.kind() == WindowEvent::Kind::CloseRequested && keep) {
                     event.prevent_close();
                     (void)window.hide();
                   }
                 })
                 .build(test_config());
  ASSERT_TRUE(app);
  Running running(std::move(*app), control);
  ASSERT_TRUE(control->wait_ready());

  // Window operations are called from a thread other than the loop. Each returns success, and the
  // resulting state can be seen through Control after join.
  std::thread([&] {
    auto window = running.handle.get_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->show());
    EXPECT_TRUE(window->unminimize());
    EXPECT_TRUE(window->set_focus());
  }).join();
  auto state = control->window("main");
  EXPECT_TRUE(state->visible && state->focused);

  // request_close returns true here because the close was prevented: the window still exists but
  // is hidden.
  EXPECT_TRUE(control->request_close("main"));
  state = control->window("main");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->visible);

  keep = false;
  // With keep false the close goes ahead: request_close returns false, the window is gone from
  // both Control and the handle, and the last event seen is Destroyed.
  EXPECT_FALSE(control->request_close("main"));
  EXPECT_FALSE(control->window("main"));
  EXPECT_FALSE(running.handle.get_window("main"));
  EXPECT_EQ(seen.back(), WindowEvent::Kind::Destroyed);
  // A label that never existed also yields no window.
  EXPECT_FALSE(running.handle.get_window("nope"));
}

// Workers that end soon after their last task.
TaskRuntime::Options quick_options() {
  TaskRuntime::Options options;
  options.thread_name = "test-async";
  // A short idle timeout lets the tests watch workers end within a couple of seconds.
  options.idle_timeout = 200ms;
  return options;
}

TEST(TaskRuntime, BlockingTasksDoNotStarveEachOther) {
  std::mutex mutex;
  std::vector<std::string> failures;
  // failures is written from worker threads through on_failure, so reads copy it under the same
  // mutex.
  auto failures_seen = [&] {
    std::lock_guard lock(mutex);
    return failures;
  };
  TaskRuntime::Options options = quick_options();
  options.on_failure = [&](std::string_view what) {
    std::lock_guard lock(mutex);
    failures.emplace_back(what);
  };
  TaskRuntime runtime(std::move(options));
  // Each task blocks until all have started: only an elastic pool finishes this.
  constexpr int kTasks = 12;
  // Both latches count twelve. A pool capped below twelve threads would leave the waiters blocked
  // on all_started forever.
  std::latch all_started(kTasks);
  std::latch all_done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      all_started.count_down();
      all_started.wait();
      all_done.count_down();
    });
  }
  all_done.wait();
  std::latch thrown(1);
  runtime.spawn([&] {
    thrown.count_down();
    // An exception escaping a task reaches on_failure with its what() text, and the runtime keeps
    // working.
    throw std::runtime_error("boom");
  });
  thrown.wait();
  // Polls up to 100 times 10 ms, one second in all, because the hook runs after count_down and may
  // lag behind it.
  for (int i = 0; i < 100 && failures_seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures_seen(), std::vector<std::string>{"boom"});
  // Idle workers end after the timeout.
  for (int i = 0; i < 200 && runtime.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime.thread_count(), 0u);
}

// A task that records when it ends and whether it ran; refused tasks must go unrun.
struct Probe {
  // Moved into a task's lambda, so the pointer from watch() expires exactly when the runtime
  // destroys that lambda.
  std::shared_ptr<int> alive = std::make_shared<int>();
  std::weak_ptr<int> watch() const { return alive; }
};

TEST(TaskRuntime, BeyondItsThreadsTasksQueueAndBeyondTheQueueTheyAreRefused) {
  TaskRuntime::Options options = quick_options();
  options.max_threads = 3;
  options.max_queued = 2;
  TaskRuntime runtime(std::move(options));
  std::latch release(1);
  std::atomic<int> ran{0};
  std::vector<Result<void>> outcomes;
  std::vector<std::weak_ptr<int>> tasks;
  for (int i = 0; i < 8; ++i) {
    Probe probe;
    tasks.push_back(probe.watch());
    outcomes.push_back(runtime.spawn([&, alive = std::move(probe.alive)] {
      release.wait();
      ran.fetch_add(1);
    }));
  }
  // Three run and block, two wait for them, the rest are refused and already gone.
  for (int i = 0; i < 8; ++i) {
    // Exactly i < 5 are accepted, because max_threads 3 plus max_queued 2 is 5. A refused task's
    // lambda, and the Probe pointer with it, is destroyed inside spawn, so its weak pointer has
    // already expired.
    EXPECT_EQ(outcomes[i].has_value(), i < 5) << i;
    EXPECT_EQ(tasks[i].expired(), i >= 5) << i;
    if (i >= 5) {
      EXPECT_TRUE(outcomes[i].error().starts_with("task queue full")) << outcomes[i].error();
    }
  }
  EXPECT_EQ(runtime.thread_count(), 3u);
  release.count_down();
  // Once released, only the five accepted tasks run; the two queued ones run on the freed threads.
  for (int i = 0; i < 500 && ran.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 5);
  std::latch again(1);
  // After the queue drains, a new task is accepted again.
  EXPECT_TRUE(runtime.spawn([&] { again.count_down(); }));
  again.wait();
}

TEST(TaskRuntime, ATaskWhoseThreadCannotStartIsRefusedUnrun) {
  std::atomic<bool> threads_available{false};
  TaskRuntime::Options options = quick_options();
  // Replaces thread creation; throwing system_error here makes the runtime meet a thread that
  // cannot be started.
  options.start_thread = [&](std::function<void()> body) {
    if (!threads_available.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  TaskRuntime runtime(std::move(options));
  std::atomic<bool> ran{false};
  Probe probe;
  const std::weak_ptr<int> task = probe.watch();
  const Result<void> refused = runtime.spawn([&, alive = std::move(probe.alive)] { ran.store(true); });
  ASSERT_FALSE(refused);
  // The refusal carries the system error's message after the fixed prefix. The task is destroyed
  // without running, and no thread is counted.
  EXPECT_EQ(refused.error(), "cannot start a task thread: " +
                                 std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_TRUE(task.expired());
  EXPECT_EQ(runtime.thread_count(), 0u);

  threads_available.store(true);
  std::latch done(1);
  EXPECT_TRUE(runtime.spawn([&] { done.count_down(); }));
  done.wait();
  // The refused task is never retried: only the new one ran.
  EXPECT_FALSE(ran.load());
}

TEST(TaskRuntime, WithoutNewThreadsATaskWaitsForABusyOneUntilTheQueueIsFull) {
  std::atomic<int> threads_allowed{1};
  TaskRuntime::Options options = quick_options();
  options.max_queued = 2;
  options.start_thread = [&](std::function<void()> body) {
    // fetch_sub returns the old value, so the first call sees 1 and starts a thread, and every
    // later call sees 0 or less and throws.
    if (threads_allowed.fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  };
  TaskRuntime runtime(std::move(options));
  std::latch release(1);
  std::atomic<int> ran{0};
  std::vector<Result<void>> outcomes;
  for (int i = 0; i < 4; ++i) {
    outcomes.push_back(runtime.spawn([&] {
      release.wait();
      ran.fetch_add(1);
    }));
  }
  // One thread runs the first task; the next two wait for it, the fourth finds the queue full.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i].has_value(), i < 3) << i;
  // The fourth task's error is the thread-start text rather than task queue full, unlike the
  // refusals in the test above.
  EXPECT_TRUE(outcomes[3].error().starts_with("cannot start a task thread")) << outcomes[3].error();
  EXPECT_EQ(runtime.thread_count(), 1u);
  release.count_down();
  for (int i = 0; i < 500 && ran.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  // The single thread works through all three accepted tasks after release.
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace quorrel::framework
