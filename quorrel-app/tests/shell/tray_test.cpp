/*
 * Drives the app's tray through a headless backend. start() builds the app with the
 * minimised-start argument, runs its event loop on a second thread and waits until the backend is
 * ready, so each test that uses control or handle calls it first. Tests then read the tray's
 * state, menu and picture back through control, choose menu entries as a user would, or call the
 * tray functions on the handle directly.
 */
#include "quorrel/app/shell/tray.hpp"

#include <gtest/gtest.h>

#include "../commands/command_fixture.hpp"
#include "quorrel/app/online/updates.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"

namespace quorrel {
namespace {

using framework::MenuItem;
using testing::CommandsApp;

// Started as with the desktop session, so only the tray shows the window.
class Tray : public CommandsApp {
 protected:
  // control is taken before the backend moves into the builder, which owns it from then on.
  void start() {
    auto backend = std::make_unique<framework::HeadlessBackend>();
    control = backend->control();
    auto config = generate_context(build);
    ASSERT_TRUE(config) << config.error();
    // The second argument starts the main window hidden, so only the tray's show entry brings it
    // up.
    auto built = make_app_builder(std::move(backend), {"quorrel", std::string(kMinimizedArg)}).build(std::move(*config));
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
    // The loop blocks until the program ends, so it runs on its own thread; its exit code is read
    // later from control, not from this return value.
    loop = std::thread([this] { (void)app->run_return(); });
    ASSERT_TRUE(control->wait_ready());
  }
};

struct Entry {
  MenuItem::Kind kind;
  std::string id;
  std::string text;
};

// Flattens a menu into comparable entries in order; enabled and accelerator are checked here
// rather than compared, since every expected entry shares the same values.
std::vector<Entry> entries_of(const framework::Menu& menu) {
  std::vector<Entry> entries;
  for (const MenuItem& item : menu.items()) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
    entries.push_back(Entry{item.kind, item.id, item.text});
  }
  return entries;
}

bool operator==(const Entry& a, const Entry& b) { return a.kind == b.kind && a.id == b.id && a.text == b.text; }

void PrintTo(const Entry& e, std::ostream* out) { *out << e.id << ":" << e.text; }

const Entry kShow{MenuItem::Kind::Entry, "show", "Einstellungen öffnen"};
const Entry kQuit{MenuItem::Kind::Entry, "quit", "Beenden"};
const Entry kSeparator{MenuItem::Kind::Separator, "", ""};

TEST_F(Tray, StartsWithTheWindowIconTheNameAndTwoEntries) {
  start();
  const auto tray = control->tray(std::string(kTrayId));
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->active);
  EXPECT_EQ(tray->tooltip, "Quorrel");
  EXPECT_EQ(entries_of(tray->menu), (std::vector<Entry>{kShow, kQuit}));
  const auto picture = control->tray_picture(std::string(kTrayId));
  ASSERT_TRUE(picture && handle->default_window_icon());
  EXPECT_EQ(picture->rgba, handle->default_window_icon()->rgba);
  EXPECT_EQ(picture->width, handle->default_window_icon()->width);
}

// The second announcement replaces the first: still one update entry and four items, and the
// tooltip names only the latest version.
TEST_F(Tray, AnAnnouncedUpdateAddsItsEntryAndTooltipForTheLastVersion) {
  start();
  for (const std::string version : {"1.4.0-beta.2", "1.5.0"}) {
    notify_update_available(*handle, UpdateInfo{version, std::nullopt});
    const auto tray = control->tray(std::string(kTrayId));
    ASSERT_TRUE(tray);
    const Entry update{MenuItem::Kind::Entry, "update", "⬆ Update auf v" + version + " installieren"};
    EXPECT_EQ(entries_of(tray->menu), (std::vector<Entry>{update, kSeparator, kShow, kQuit}));
    EXPECT_EQ(tray->tooltip, "Quorrel – Update v" + version + " verfügbar");
  }
}

TEST_F(Tray, MenuWithAndWithoutAVersion) {
  start();
  // Only builds a menu without installing it on the tray; the four items are update, separator,
  // show and quit.
  auto without = build_tray_menu(*handle, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(entries_of(*without), (std::vector<Entry>{kShow, kQuit}));
  auto with = build_tray_menu(*handle, std::string("2.0.0"));
  ASSERT_TRUE(with);
  EXPECT_EQ(entries_of(*with).front().text, "⬆ Update auf v2.0.0 installieren");
  EXPECT_EQ(with->items().size(), 4u);
}

TEST_F(Tray, ShowBringsBackAHiddenMinimisedWindow) {
  start();
  handle->get_window(kMainWindow)->minimize().value();
  ASSERT_TRUE(control->window("main"));
  EXPECT_FALSE(control->window("main")->visible);
  // After minimising, the window is also invisible; show must undo both and give it focus.
  ASSERT_TRUE(control->choose_tray_entry(std::string(kTrayId), "show"));
  const auto window = control->window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
}

TEST_F(Tray, QuitEndsTheProgramWithCodeZeroWhileTheWindowIsHidden) {
  start();
  ASSERT_FALSE(control->window("main")->visible);
  ASSERT_TRUE(control->choose_tray_entry(std::string(kTrayId), "quit"));
  // Quit ends run_return on the loop thread; join waits for that, and exit_code is read under
  // control's mutex because that thread wrote it.
  loop.join();
  std::lock_guard lock(control->mutex);
  EXPECT_EQ(control->exit_code, 0);
}

TEST_F(Tray, UpdateEntryInstallsInTheBackgroundAndStaysWhenItFails) {
  start();
  notify_update_available(*handle, UpdateInfo{"9.9.9", std::nullopt});
  // This build has no update endpoint: the installation fails, silently.
  ASSERT_TRUE(control->choose_tray_entry(std::string(kTrayId), "update"));
  const auto tray = control->tray(std::string(kTrayId));
  ASSERT_TRUE(tray);
  // Four items: the update entry survives the failed install, and the window stays hidden.
  EXPECT_EQ(tray->menu.items().size(), 4u);
  EXPECT_FALSE(control->window("main")->visible);
  // Another id does nothing.
  on_tray_menu_event(*handle, framework::TrayMenuEvent{std::string(kTrayId), "other"});
  EXPECT_EQ(control->tray(std::string(kTrayId))->menu.items().size(), 4u);
}

TEST_F(Tray, WithoutTheWindowIconTheSetUpFails) {
  auto backend = std::make_unique<framework::HeadlessBackend>();
  control = backend->control();
  auto config = generate_context(build);
  ASSERT_TRUE(config) << config.error();
  // An empty icon lets building succeed but makes running fail with 101 before any tray exists;
  // with no loop thread here, run_return returns on the test thread.
  config->icon_png = {};
  auto built = make_app_builder(std::move(backend)).build(std::move(*config));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->run_return(), 101);
  EXPECT_FALSE(control->tray(std::string(kTrayId)));
}

}  // namespace
}  // namespace quorrel
