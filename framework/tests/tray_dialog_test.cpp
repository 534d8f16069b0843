/*
 * Tests tray icons, menus and the dialog plugin on the headless backend, whose control object lets
 * a test choose tray entries and answer file dialogs. The fixture builds the app with the dialog
 * plugin, runs its loop on its own thread and waits until it is ready; teardown asks the loop to
 * exit and joins it unless a test already did. Tests call the app from other threads through the
 * handle.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"

namespace quorrel::framework {
namespace {

using namespace std::chrono_literals;

// A single hidden main window lets the app run without showing anything.
AppConfig tray_config() {
  AppConfig config;
  config.product_name = "Test";
  config.version = "1.0.0";
  config.identifier = "org.example.framework-tray-test";
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  config.windows.push_back(main);
  return config;
}

Icon small_icon() { return Icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}; }

class TrayAndDialogs : public ::testing::Test {
 protected:
  // The control pointer is taken before the backend moves into the builder; wait_ready keeps tests
  // from acting before the loop runs, and run_return's value lands in exit_code.
  void start() {
    auto backend = std::make_unique<HeadlessBackend>();
    control = backend->control();
    auto built = Builder().backend(std::move(backend)).plugin(dialog_plugin()).build(tray_config());
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
    loop = std::thread([this] { exit_code = app->run_return(); });
    ASSERT_TRUE(control->wait_ready());
  }
  // Skipped when a test already ended and joined the loop itself.
  void TearDown() override {
    if (loop.joinable()) {
      handle->exit(0);
      loop.join();
    }
  }

  std::shared_ptr<HeadlessBackend::Control> control;
  std::optional<App> app;
  std::optional<AppHandle> handle;
  std::thread loop;
  int exit_code = -1;
};

TEST(Menu, EntriesNeedAnUnusedIdAndUtf8Text) {
  Menu menu;
  // A duplicate id, an empty id and invalid UTF-8 (a truncated sequence, a surrogate, an overlong
  // form) are refused, while separators are kept even twice, giving three items.
  EXPECT_TRUE(menu.append_entry("a", "Öffnen"));
  menu.append_separator();
  menu.append_separator();
  EXPECT_FALSE(menu.append_entry("a", "again"));
  EXPECT_FALSE(menu.append_entry("", "no id"));
  EXPECT_FALSE(menu.append_entry("b", "\xC3"));
  EXPECT_FALSE(menu.append_entry("c", "\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(menu.append_entry("d", "\xC0\xAF"));      // overlong
  EXPECT_EQ(menu.items().size(), 3u);
}

TEST_F(TrayAndDialogs, IconsAreKeptByIdAndTheirMenuReachesTheHandlerOnTheLoopThread) {
  start();
  std::vector<std::string> chosen;
  std::thread::id handler_thread;
  TrayIconConfig tray;
  tray.id = "t";
  tray.icon = small_icon();
  tray.tooltip = "Tip";
  ASSERT_TRUE(tray.menu.append_entry("one", "Eins"));
  ASSERT_TRUE(tray.menu.append_entry("off", "Aus", false));
  tray.on_menu_event = [&](AppHandle&, const TrayMenuEvent& event) {
    handler_thread = std::this_thread::get_id();
    chosen.push_back(event.tray_id + "/" + event.item_id);
  };
  // From another thread: the icon is made on the loop and the answer awaited.
  auto added = std::async(std::launch::async, [&] { return handle->add_tray_icon(tray); }).get();
  ASSERT_TRUE(added) << added.error();
  // A second icon with a taken id is refused, and an empty icon is neither made nor registered.
  EXPECT_FALSE(handle->add_tray_icon(tray));
  TrayIconConfig blank = tray;
  blank.id = "blank";
  blank.icon = Icon{};
  EXPECT_FALSE(handle->add_tray_icon(blank));
  EXPECT_FALSE(handle->tray_by_id("blank"));

  EXPECT_TRUE(control->choose_tray_entry("t", "one"));
  // An entry added with false as third argument cannot be chosen, nor can an unknown id, so the
  // handler saw only t/one.
  EXPECT_FALSE(control->choose_tray_entry("t", "off"));
  EXPECT_FALSE(control->choose_tray_entry("t", "none"));
  EXPECT_EQ(chosen, std::vector<std::string>{"t/one"});
  EXPECT_EQ(handler_thread, loop.get_id());

  auto icon = handle->tray_by_id("t");
  ASSERT_TRUE(icon);
  Menu other;
  ASSERT_TRUE(other.append_entry("two", "Zwei"));
  ASSERT_TRUE(icon->set_menu(other));
  ASSERT_TRUE(icon->set_tooltip("Neu"));
  const auto state = icon->state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->menu, other);
  EXPECT_EQ(state->tooltip, "Neu");
  EXPECT_TRUE(state->active);
  EXPECT_FALSE(handle->tray_by_id("unknown"));
}

TEST_F(TrayAndDialogs, TheFileDialogWaitsForTheUsersAnswer) {
  start();
  auto& dialogs = handle->state<Dialogs>();
  FileDialogRequest request;
  request.title = "Wählen";
  request.filters = {FileFilter{"Bilder", {"png"}}};
  auto picked = std::async(std::launch::async, [&] { return dialogs.blocking_pick_file(request); });
  ASSERT_TRUE(control->wait_file_dialog());
  // With the dialog open and unanswered, the pick must still be blocked.
  EXPECT_EQ(picked.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(control->answer_file_dialog(std::filesystem::path("/tmp/a.png")));
  auto answer = picked.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::filesystem::path("/tmp/a.png"));

  // A queued empty answer acts as cancelling: the pick succeeds with no path.
  control->queue_file_answer(std::nullopt);
  auto cancelled = std::async(std::launch::async, [&] { return dialogs.blocking_pick_file(request); }).get();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  const auto requests = control->file_dialog_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].title, "Wählen");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"png"});

  // On the loop thread it would wait for itself.
  std::optional<Result<std::optional<std::filesystem::path>>> on_loop;
  control->run_on_loop([&] { on_loop = dialogs.blocking_pick_file(request); });
  ASSERT_TRUE(on_loop);
  // Called on the loop thread, the pick returns an error instead of waiting.
  EXPECT_FALSE(*on_loop);
}

TEST_F(TrayAndDialogs, ADialogStillOpenWhenTheLoopEndsAnswersWithAnError) {
  start();
  auto& dialogs = handle->state<Dialogs>();
  auto picked = std::async(std::launch::async, [&] { return dialogs.blocking_pick_file({}); });
  ASSERT_TRUE(control->wait_file_dialog());
  // Ending the loop with the dialog still open must wake the waiting pick with an error.
  handle->exit(0);
  loop.join();
  const auto answer = picked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the file dialog closed without an answer");
}

}  // namespace
}  // namespace quorrel::framework
