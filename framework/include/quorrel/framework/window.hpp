#pragma once
// Windows by label and the events the framework reports of them.
#include <memory>
#include <optional>
#include <string>

#include "quorrel/framework/config.hpp"
#include "quorrel/framework/invoke.hpp"
#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

class AppCore;
class AppHandle;

enum class WindowOp { Show, Hide, Unminimize, Minimize, Focus, Close };

// What the backend reports of one window.
struct WindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  bool resizable = true;
  // Address of the page the window holds, once it has loaded.
  std::string loaded_url;
};

class WindowEvent {
 public:
  // PageCommitted: a new document replaced the window's page (its scripts have not run
  // yet); PageLoaded: it has finished loading.
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, PageCommitted, PageLoaded };

  explicit WindowEvent(Kind kind, std::string url = {}) : kind_(kind), url_(std::move(url)) {}

  Kind kind() const { return kind_; }
  // For PageLoaded: the page's address.
  const std::string& url() const { return url_; }

  // Only a close request can be prevented; the window then stays open.
  void prevent_close() {
    if (kind_ == Kind::CloseRequested) close_prevented_ = true;
  }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  std::string url_;
  bool close_prevented_ = false;
};

// A window by its label. Usable from any thread: the operations are carried out by the
// event loop in the order they were asked for; each answers an error only when the
// window or the application is gone.
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<AppCore> core, std::string label);

  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> minimize() const;
  Result<void> set_focus() const;
  Result<void> close() const;

  // Waits for the event loop unless called on it.
  Result<WindowState> state() const;
  Result<bool> is_visible() const;

  // Sends an event to this window's page only.
  // The payload keeps its members in the order they were written.
  void emit(std::string event, ReplyJson payload) const;

  AppHandle app_handle() const;

 private:
  Result<void> op(WindowOp op) const;

  std::shared_ptr<AppCore> core_;
  std::string label_;
};

using WindowEventHandler = std::function<void(WindowHandle& window, WindowEvent& event)>;

}  // namespace quorrel::framework
