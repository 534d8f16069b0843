/*
 * Implements the backend on GTK, WebKitGTK and app indicators. A GtkBackend owns one State and
 * publishes it as g_state, so the plain C callbacks connected to widgets can reach the host and
 * config; prepare must therefore run first, and run then blocks in the main loop. Each window gets
 * a record holding its web view, with the bridge script injected and script messages parsed and
 * handed to the host. Replies are posted back to the main loop and put into the page only while
 * the same document is shown. Page files come from the config's asset table through a custom
 * scheme; tray pictures are written to the user's runtime folder.
 */
#include "quorrel/framework/gtk.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "bridge_script.hpp"
#include "reload_backoff.hpp"
#include "quorrel/framework/bridge_message.hpp"

namespace quorrel::framework {

namespace {

using gtk::kBridgeChannel;
using gtk::kBridgeScript;

// Every address the backend loads or allows begins with this prefix: start_uri builds on it, and
// from_embedded_page and on_decide_policy check against it.
std::string origin_prefix() { return std::string(kAssetScheme) + "://localhost/"; }

// Runs a std::function handed over from any thread on the GTK main loop.
gboolean run_posted(gpointer data) {
  // The task runs once and the source is removed. drop_posted, as the destroy notify, then frees
  // the heap copy, which also happens if the source is dropped without running.
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_loop(std::function<void()> task, int priority = G_PRIORITY_DEFAULT) {
  // GLib lets idle sources be added from any thread, which is what lets post and quit be called
  // off the loop; the default priority can be raised, as run does for on_ready.
  g_idle_add_full(priority, run_posted, new std::function<void()>(std::move(task)), drop_posted);
}

// Not copyable because its address is the user data of every signal connected in create_window and
// of a waiting reload timeout. State keeps it behind a unique_ptr, so that address stays fixed
// while the map changes.
struct GtkWindowRecord {
  GtkWindowRecord() = default;
  GtkWindowRecord(const GtkWindowRecord&) = delete;
  GtkWindowRecord& operator=(const GtkWindowRecord&) = delete;
  ~GtkWindowRecord() {
    // Removes a waiting reload so its timeout never fires on a freed record.
    if (pending_reload != 0) g_source_remove(pending_reload);
  }

  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Set when a load finishes and reported by window_state.
  std::string loaded_url;
  // Counts the documents the view committed. Every page numbers its calls from 1, so a
  // reply carries the page it was made for and reaches no later one.
  std::uint64_t page = 0;
  // Ends of the page's web process: the quick ones in a row, when the page was last loaded
  // again after one, and the timeout of a reload that waits.
  int quick_ends = 0;
  // When the last reload after a process end started, so the next end can tell how long that
  // process lived.
  std::optional<std::chrono::steady_clock::time_point> reloaded_after_end;
  // Zero means no reload is waiting; while one waits, further process ends are ignored.
  guint pending_reload = 0;
  bool focused = false;
  bool minimized = false;
  // Set once destruction starts, so a second close request does not destroy the widget again.
  bool closing = false;
};

struct TrayRecord {
  std::string id;
  std::string tooltip;
  AppIndicator* indicator = nullptr;
};

struct State {
  BackendHost* host = nullptr;
  const AppConfig* config = nullptr;
  WebKitWebContext* context = nullptr;
  // Atomic because on_loop_thread may read it from any thread; run stores loop_thread before
  // setting this flag.
  std::atomic<bool> loop_running{false};
  std::thread::id loop_thread;
  // Written by quit on the caller's thread and read by run after the main loop returns.
  std::atomic<int> exit_code{0};
  // std::less<> lets record_of and tray_of search with a string_view without building a string.
  std::map<std::string, std::unique_ptr<GtkWindowRecord>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayRecord>, std::less<>> trays;
};

// Callbacks reach the state through this; it outlives every GTK object we connect to.
State* g_state = nullptr;

// Returns null once the window is gone. Code that runs later, such as settle or a dialog opened
// for a label, must expect that.
GtkWindowRecord* record_of(std::string_view label) {
  auto it = g_state->windows.find(label);
  return it == g_state->windows.end() ? nullptr : it->second.get();
}

void call_page(WebKitWebView* view, const char* body, GVariant* arguments) {
  // The web view does not take over a floating reference: without this the arguments, a
  // whole preview picture each frame, would never be freed.
  g_variant_ref_sink(arguments);
  // Values travel as arguments of a fixed function body: nothing the program or a
  // command sends is ever spliced into script text.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, arguments, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        // The returned value is not used: failures are only logged, and the value is released.
        GError* failure = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
        if (failure != nullptr) {
          std::fprintf(stderr, "page call failed: %s\n", failure->message);
          g_error_free(failure);
        }
        if (value != nullptr) g_object_unref(value);
      },
      nullptr);
  // Releases the reference taken by g_variant_ref_sink above.
  g_variant_unref(arguments);
}

// The kind decides what the page's settle does: json is parsed, raw is base64-decoded into an
// ArrayBuffer, and error rejects with the text. The id travels as a double because page ids are
// script numbers, which the message reader limits to 2^53.
void settle(const std::string& label, std::uint64_t page, double id, const InvokeResponse& response) {
  GtkWindowRecord* record = record_of(label);
  // The page that made the call is gone; the one there now may wait on the same id.
  if (record == nullptr || record->page != page) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(id));
  if (const ReplyJson* json = std::get_if<ReplyJson>(&response)) {
    // replace swaps invalid UTF-8 for a replacement character instead of throwing, since GVariant
    // strings must be valid UTF-8.
    const std::string text = json->dump(-1, ' ', false, Json::error_handler_t::replace);
    g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string("json"));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(text.c_str()));
  } else if (const Bytes* bytes = std::get_if<Bytes>(&response)) {
    gchar* encoded = g_base64_encode(bytes->data(), bytes->size());
    g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string("raw"));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(encoded));
    g_free(encoded);
  } else {
    const std::string& text = std::get<InvokeError>(response).text;
    // Error text is checked for the same UTF-8 rule; invalid text is replaced by a fixed message
    // rather than passed on.
    const std::string valid = g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr) ? text : "invalid error text";
    g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string("error"));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(valid.c_str()));
  }
  call_page(record->view, "window.__appBridgeInternals.settle(id, kind, data);", g_variant_builder_end(&args));
}

// Checks the address the view shows now: messages while about:blank or any other origin is shown
// are dropped.
bool from_embedded_page(GtkWindowRecord* record) {
  const char* uri = webkit_web_view_get_uri(record->view);
  return uri != nullptr && std::string_view(uri).starts_with(origin_prefix());
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // g_state is null once the backend is destroyed; strings are the only form the bridge script
  // posts.
  if (g_state == nullptr || !from_embedded_page(record)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* raw_text = jsc_value_to_string(value);
  // An absent string is read as empty, which the reader rejects, normally without an id.
  BridgeMessage message = read_bridge_message(raw_text != nullptr ? raw_text : "");
  g_free(raw_text);
  // Without a usable id there is nobody to answer.
  if (!message.id) return;
  const double call_id = *message.id;
  const std::string label = record->label;
  // The page number at arrival goes with the reply; if the view has committed another document by
  // the time the answer comes, settle drops the reply.
  const std::uint64_t page = record->page;
  InvokeResolver resolver([label, page, call_id](InvokeResponse response) {
    auto deliver = [label, page, call_id, response = std::move(response)] {
      if (g_state != nullptr) settle(label, page, call_id, response);
    };
    // Replies are finished on the main thread, whichever thread answers; the page is
    // compared there too, where it changes.
    post_to_loop(std::move(deliver));
  });
  if (!message.call) {
    // A message that has an id but is invalid is answered at once, through the same posted path as
    // any reply.
    resolver.reject(std::move(message.call.error()));
    return;
  }
  // The window label goes with the call so the host knows which window asked.
  g_state->host->handle_invoke(
      Invoke{std::move(message.call->command), std::move(message.call->body), std::move(resolver), label});
}

// New-window requests are always refused, and navigations are allowed only to the asset origin or
// about:blank. Returning FALSE leaves every other decision, such as responses, to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri != nullptr ? uri : "";
    if (!target.starts_with(origin_prefix()) && target != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning null means no new web view, so script-opened windows never appear.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Committed raises the page number before the new document's scripts run, so answers meant for the
// old document are dropped; a finished load records the URL and reports it to the host.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (g_state == nullptr) return;
  auto* record = static_cast<GtkWindowRecord*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document replaces the old one before its scripts run.
    ++record->page;
    WindowEvent committed(WindowEvent::Kind::PageCommitted);
    g_state->host->handle_window_event(record->label, committed);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  record->loaded_url = uri != nullptr ? uri : "";
  WindowEvent loaded(WindowEvent::Kind::PageLoaded, record->loaded_url);
  g_state->host->handle_window_event(record->label, loaded);
}

std::string start_uri(const GtkWindowRecord& record) {
  std::string url = record.config.url;
  while (!url.empty() && url.front() == '/') url.erase(url.begin());
  return origin_prefix() + url;
}

void reload_after_end(GtkWindowRecord* record) {
  record->reloaded_after_end = std::chrono::steady_clock::now();
  // A view that never committed a page has nothing to reload: it starts over.
  if (record->page == 0) {
    // A view that never committed a page has nothing to reload, so it loads its start address
    // again.
    webkit_web_view_load_uri(record->view, start_uri(*record).c_str());
  } else {
    webkit_web_view_reload(record->view);
  }
}

// The page's web process can end under it (a crash in the web engine, its memory limit):
// the window would stay blank and the program unreachable from it, so the page is loaded
// again. A process that ends soon after every reload, or before its page ever loads, is
// reloaded after a wait that grows up to a minute, never in a tight loop.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // Ends requested through the API are intentional and are not answered with a reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || record->pending_reload != 0) return;
  std::optional<std::chrono::steady_clock::duration> lived;
  // Only ends after an earlier reload have a measured lifetime; the first end passes none to the
  // plan.
  if (record->reloaded_after_end) lived = std::chrono::steady_clock::now() - *record->reloaded_after_end;
  const gtk::ReloadPlan plan = gtk::plan_reload(record->quick_ends, lived);
  record->quick_ends = plan.quick_ends;
  // The delay is in milliseconds, the unit g_timeout_add_full takes, so a 4000 ms wait is printed
  // as in 4 s; whole seconds are truncated.
  const std::string wait = plan.delay.count() == 0 ? "" : " in " + std::to_string(plan.delay.count() / 1000) + " s";
  std::fprintf(stderr, "the web process of window %s %s; loading its page again%s\n", record->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit", wait.c_str());
  if (plan.delay.count() == 0) {
    reload_after_end(record);
    return;
  }
  // The record removes the timeout when its window goes.
  record->pending_reload = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(plan.delay.count()),
      +[](gpointer data) -> gboolean {
        auto* waiting = static_cast<GtkWindowRecord*>(data);
        // Cleared before reloading so that a later process end can schedule a new wait.
        waiting->pending_reload = 0;
        reload_after_end(waiting);
        return G_SOURCE_REMOVE;
      },
      record, nullptr);
}

// Answers each request of the asset scheme from the config's asset table. An unknown path, or a
// request after the backend is gone, fails with a not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = g_state != nullptr ? g_state->config->assets.find(path != nullptr ? path : "/") : nullptr;
  if (asset == nullptr) {
    GError* failure = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
    return;
  }
  // Static storage: the stream may read it without a copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  // No destroy function is given, so the stream reads the asset bytes in place.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  // The Content-Security-Policy header is sent only when the config gives one that is not empty.
  if (g_state->config->csp && !g_state->config->csp->empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_state->config->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Shared by the user's close button and a programmatic close.
void request_close(GtkWindowRecord* record) {
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  g_state->host->handle_window_event(record->label, event);
  if (!event.close_prevented() && !record->closing) {
    record->closing = true;
    gtk_widget_destroy(record->window);
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  if (g_state == nullptr) return FALSE;
  request_close(static_cast<GtkWindowRecord*>(data));
  // Returning TRUE stops GTK's default destroy on every delete-event; the window goes only through
  // request_close.
  return TRUE;  // we destroy it ourselves when nobody objected
}

// The label is copied because erasing the map entry frees the record. The host hears of the
// destruction before that happens.
void on_destroy(GtkWidget*, gpointer data) {
  if (g_state == nullptr) return;
  const std::string label = static_cast<GtkWindowRecord*>(data)->label;
  WindowEvent destroyed(WindowEvent::Kind::Destroyed);
  g_state->host->handle_window_event(label, destroyed);
  g_state->windows.erase(label);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // Minimized is read from the iconified bit of the new state, so it follows changes made outside
  // the program too.
  record->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // Focus state is kept even when the backend is gone; only the host notification needs g_state.
  record->focused = event->in != 0;
  if (g_state != nullptr) {
    WindowEvent focus(record->focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    g_state->host->handle_window_event(record->label, focus);
  }
  return FALSE;
}

// ---- tray icons ------------------------------------------------------------------------

constexpr const char* kTrayKey = "quorrel-tray-id";
// Keys under which each menu item stores copies of its tray id and item id, freed with the widget.
constexpr const char* kItemKey = "quorrel-item-id";

// Items without both ids, such as separators, never reach the host.
void on_tray_item(GtkMenuItem* item, gpointer) {
  if (g_state == nullptr) return;
  const auto* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayKey));
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
  if (tray != nullptr && id != nullptr) g_state->host->handle_tray_menu(tray, id);
}

// Builds a new menu on each call; separators carry no ids and no handler, and entries are shown
// with their enabled state.
GtkMenu* build_gtk_menu(const std::string& tray_id, const Menu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const MenuItem& item : menu.items()) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::Separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), kTrayKey, g_strdup(tray_id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(widget), kItemKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  return GTK_MENU(gtk_menu);
}

// The menu as the toolkit holds it, read back from its widgets.
Menu menu_of(GtkMenu* gtk_menu) {
  Menu menu;
  if (gtk_menu == nullptr) return menu;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* widget = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      menu.append_separator();
      continue;
    }
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemKey));
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    (void)menu.append_entry(id != nullptr ? id : "", label != nullptr ? label : "", gtk_widget_get_sensitive(widget));
  }
  g_list_free(children);
  return menu;
}

// Indicator hosts take pictures by file: each icon's picture is written to a folder of the
// user's own, under a name made of the icon id's plain characters.
Result<std::pair<std::string, std::string>> write_tray_picture(const std::string& app_identifier, const TrayIconConfig& tray) {
  std::string name = "tray-";
  for (char c : tray.id) name += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
  gchar* folder = g_build_filename(g_get_user_runtime_dir(), app_identifier.c_str(), "tray", nullptr);
  const std::string dir = folder;
  g_free(folder);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return error("cannot create the tray picture folder " + dir);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(tray.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(tray.icon.width), static_cast<int>(tray.icon.height),
                                               static_cast<int>(tray.icon.width * 4), nullptr, nullptr);
  const std::string file = dir + "/" + name + ".png";
  GError* failure = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "cannot write the tray picture: ";
    text += failure != nullptr ? failure->message : "unknown failure";
    if (failure != nullptr) g_error_free(failure);
    return error(text);
  }
  return std::pair{dir, name};
}

// ---- file dialog -----------------------------------------------------------------------

// "*.[pP][nN][gG]": the toolkit's patterns care about letter case, extensions do not.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '?';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The one concrete backend. Window and tray methods, send_event and the dialogs use GTK objects
// and so belong on the main loop; post and quit can be called from anywhere.
class GtkBackend final : public Backend {
 public:
  GtkBackend() : state_(std::make_unique<State>()) {}
  ~GtkBackend() override {
    // g_state is cleared only when it still points at this backend's state, so callbacks that
    // check it stop reaching freed state.
    if (g_state == state_.get()) g_state = nullptr;
  }

  Result<void> prepare(const AppConfig& config, BackendHost& host) override {
    // Only one application per process is possible, because g_state is a single global.
    if (g_state != nullptr) return error("only one GTK application per process");
    if (!gtk_init_check(nullptr, nullptr)) return error("cannot open the display");
    state_->host = &host;
    state_->config = &config;
    // g_state is published only after host and config are stored, so no callback sees a
    // half-filled state.
    g_state = state_.get();
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    state_->context = webkit_web_context_get_default();
    // Every view uses this default context, so registering the scheme once serves all windows; it
    // is marked secure and CORS-enabled.
    webkit_web_context_register_uri_scheme(state_->context, kAssetScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    return {};
  }

  // on_ready is posted at high priority before the loop starts, so it runs ahead of work posted
  // earlier at default priority; run returns the code set by quit.
  int run(std::function<void()> on_ready) override {
    state_->loop_thread = std::this_thread::get_id();
    state_->loop_running = true;
    post_to_loop(std::move(on_ready), G_PRIORITY_HIGH);
    gtk_main();
    state_->loop_running = false;
    return state_->exit_code.load();
  }

  void post(std::function<void()> task) override { post_to_loop(std::move(task)); }

  bool on_loop_thread() const override {
    // False before run starts and after it returns, on every thread.
    return state_->loop_running.load() && state_->loop_thread == std::this_thread::get_id();
  }

  void quit(int code) override {
    state_->exit_code = code;
    // Going through the loop makes quit work from any thread; the level check skips quitting when
    // no loop is running.
    post_to_loop([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // A duplicate label fails before anything is built. The record is stored in the map only at the
  // end, but every callback connected here already holds its address.
  Result<void> create_window(const WindowConfig& config, const std::optional<Icon>& icon) override {
    if (state_->windows.contains(config.label)) return error("window " + config.label + " exists");
    auto record = std::make_unique<GtkWindowRecord>();
    record->label = config.label;
    record->config = config;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    // Minimum and maximum sizes become geometry hints only when the config sets them.
    gtk_window_set_default_size(w, config.inner_size.width, config.inner_size.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_inner_size) {
      geometry.min_width = config.min_inner_size->width;
      geometry.min_height = config.min_inner_size->height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_inner_size) {
      geometry.max_width = config.max_inner_size->width;
      geometry.max_height = config.max_inner_size->height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_keep_below(w, config.always_on_bottom);
    gtk_window_set_accept_focus(w, config.focus);
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (config.visible_on_all_workspaces) gtk_window_stick(w);
    if (config.maximized) gtk_window_maximize(w);
    if (config.fullscreen) gtk_window_fullscreen(w);
    if (icon) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                   static_cast<int>(icon->width * 4), nullptr, nullptr);
      // The copy owns its pixels, so the window icon does not depend on the icon buffer that the
      // first pixbuf only wraps.
      GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf);
      gtk_window_set_icon(w, copy);
      g_object_unref(copy);
      g_object_unref(pixbuf);
    }

    record->content = webkit_user_content_manager_new();
    // Injected into the top frame only, at document start, so window.appBridge exists before any
    // page script runs.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, script);
    webkit_user_script_unref(script);
    // The detailed signal name listens only to messages posted on the bridge channel; registering
    // the handler afterwards creates window.webkit.messageHandlers.appBridge in the page.
    g_signal_connect(record->content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(on_script_message), record.get());
    webkit_user_content_manager_register_script_message_handler(record->content, kBridgeChannel);

    record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                                "user-content-manager", record->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    // Together with on_create and on_decide_policy, this keeps pages from opening windows.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
    g_signal_connect(record->view, "create", G_CALLBACK(on_create), record.get());
    g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record.get());
    g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
    gtk_widget_show(GTK_WIDGET(record->view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), record.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), record.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), record.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), record.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), record.get());

    webkit_web_view_load_uri(record->view, start_uri(*record).c_str());
    // The page loads even while the window stays hidden.
    gtk_widget_realize(window);
    if (config.visible) gtk_widget_show(window);
    state_->windows.emplace(config.label, std::move(record));
    return {};
  }

  // Close goes through request_close, so the host may prevent it just as with the close button.
  Result<void> window_op(std::string_view label, WindowOp op) override {
    GtkWindowRecord* record = record_of(label);
    if (record == nullptr) return error("window " + std::string(label) + " not found");
    GtkWindow* w = GTK_WINDOW(record->window);
    switch (op) {
      case WindowOp::Show: gtk_widget_show(record->window); break;
      case WindowOp::Hide: gtk_widget_hide(record->window); break;
      case WindowOp::Minimize: gtk_window_iconify(w); break;
      case WindowOp::Unminimize: gtk_window_deiconify(w); break;
      case WindowOp::Focus: gtk_window_present(w); break;
      case WindowOp::Close: request_close(record); break;
    }
    return {};
  }

  // Width and height come live from GTK, while minimum and maximum sizes are the configured ones.
  std::optional<WindowState> window_state(std::string_view label) override {
    GtkWindowRecord* record = record_of(label);
    if (record == nullptr) return std::nullopt;
    WindowState state;
    state.label = record->label;
    state.title = gtk_window_get_title(GTK_WINDOW(record->window));
    state.visible = gtk_widget_get_visible(record->window);
    state.minimized = record->minimized;
    state.focused = record->focused;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(record->window), &width, &height);
    state.inner_size = Size{width, height};
    state.min_inner_size = record->config.min_inner_size;
    state.max_inner_size = record->config.max_inner_size;
    state.resizable = gtk_window_get_resizable(GTK_WINDOW(record->window));
    state.loaded_url = record->loaded_url;
    return state;
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    for (auto& [label, record] : state_->windows) labels.push_back(label);
    return labels;
  }

  // Sends one event to one window's page, where deliver calls each listener for that event name.
  // An unknown label is ignored.
  void send_event(std::string_view label, const std::string& event, const ReplyJson& payload) override {
    GtkWindowRecord* record = record_of(label);
    if (record == nullptr) return;
    const std::string text = payload.dump(-1, ' ', false, ReplyJson::error_handler_t::replace);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    call_page(record->view, "window.__appBridgeInternals.deliver(event, payload);", g_variant_builder_end(&args));
  }

  // The dialog is modal to the window only when that window is visible. Cancel is added before OK.
  // Any response other than OK, including closing the dialog, answers false, and the heap-held
  // callback is freed by the destroy notify when the handler goes.
  void confirm(std::string_view label, const ConfirmRequest& request, std::function<void(bool)> done) override {
    GtkWindowRecord* record = record_of(label);
    GtkWindow* parent = record != nullptr && gtk_widget_get_visible(record->window) ? GTK_WINDOW(record->window) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* answer = static_cast<std::function<void(bool)>*>(data);
          // Answered once; the dialog goes away with its handler.
          if (*answer) (*answer)(response == GTK_RESPONSE_OK);
          *answer = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
  }

  // A duplicate id fails before anything is written; the picture is written first and then used by
  // its folder and name. The indicator id joins the app identifier and the tray id.
  Result<void> create_tray(const TrayIconConfig& tray) override {
    if (state_->trays.contains(tray.id)) return error("tray icon " + tray.id + " exists");
    auto picture = write_tray_picture(state_->config->identifier, tray);
    if (!picture) return std::unexpected(picture.error());
    auto record = std::make_unique<TrayRecord>();
    record->id = tray.id;
    record->tooltip = tray.tooltip;
    const std::string indicator_id = state_->config->identifier + "-" + tray.id;
    record->indicator = app_indicator_new_with_path(indicator_id.c_str(), picture->second.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, picture->first.c_str());
    if (record->indicator == nullptr) return error("the tray icon could not be created");
    // Indicators have no tooltip of their own; their title is what hosts show instead.
    app_indicator_set_title(record->indicator, tray.tooltip.c_str());
    app_indicator_set_menu(record->indicator, build_gtk_menu(tray.id, tray.menu));
    app_indicator_set_status(record->indicator, APP_INDICATOR_STATUS_ACTIVE);
    state_->trays.emplace(tray.id, std::move(record));
    return {};
  }

  Result<void> set_tray_menu(std::string_view id, const Menu& menu) override {
    TrayRecord* record = tray_of(id);
    if (record == nullptr) return error("tray icon " + std::string(id) + " not found");
    // Replaces the whole menu with a newly built one; items keep the record's id.
    app_indicator_set_menu(record->indicator, build_gtk_menu(record->id, menu));
    return {};
  }

  Result<void> set_tray_tooltip(std::string_view id, const std::string& tooltip) override {
    TrayRecord* record = tray_of(id);
    if (record == nullptr) return error("tray icon " + std::string(id) + " not found");
    record->tooltip = tooltip;
    app_indicator_set_title(record->indicator, tooltip.c_str());
    return {};
  }

  // Tooltip, menu and active flag are read back from the indicator, so the state shows what the
  // toolkit holds.
  std::optional<TrayState> tray_state(std::string_view id) override {
    TrayRecord* record = tray_of(id);
    if (record == nullptr) return std::nullopt;
    TrayState state;
    state.id = record->id;
    const char* title = app_indicator_get_title(record->indicator);
    state.tooltip = title != nullptr ? title : "";
    state.menu = menu_of(app_indicator_get_menu(record->indicator));
    state.active = app_indicator_get_status(record->indicator) == APP_INDICATOR_STATUS_ACTIVE;
    return state;
  }

  // Opens a dialog for a single existing file, with each filter matching its extensions in any
  // letter case. Cancel, or a choice with no local file name, answers nullopt; the callback is
  // freed like confirm's.
  void pick_file(std::string_view label, const FileDialogRequest& request, FilePicked done) override {
    GtkWindowRecord* record = record_of(label);
    GtkWindow* parent = record != nullptr && gtk_widget_get_visible(record->window) ? GTK_WINDOW(record->window) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const FileFilter& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const std::string& extension : filter.extensions) {
        gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
    }
    auto* callback = new FilePicked(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* answer = static_cast<FilePicked*>(data);
          std::optional<std::filesystem::path> file;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              file = std::filesystem::path(name);
              g_free(name);
            }
          }
          // Answered once; the dialog goes away after its answer.
          if (*answer) (*answer)(std::move(file));
          *answer = nullptr;
          // The native dialog is a plain object owned by this code, so it is released here after
          // its one answer.
          g_object_unref(d);
        }),
        callback, +[](gpointer data, GClosure*) { delete static_cast<FilePicked*>(data); }, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  TrayRecord* tray_of(std::string_view id) {
    auto it = state_->trays.find(id);
    return it == state_->trays.end() ? nullptr : it->second.get();
  }

  std::unique_ptr<State> state_;
};

}  // namespace

// Each call makes a new backend, but only one can pass prepare in a process.
std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace quorrel::framework
