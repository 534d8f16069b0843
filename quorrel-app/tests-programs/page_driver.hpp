/*
 * Drives the web view from a test thread. Each request is posted to the framework's main thread
 * through the handle. The calling thread then blocks on a promise that WebKit's asynchronous
 * callback fills. The view is taken as the direct child of the first toplevel window that holds
 * one. eventually polls eval until the text matches, and screenshot uses it to wait for images
 * first. Calls must not come from the main thread, because each one waits for work queued there.
 * watch_reply wraps a call's resolver so a test sees each reply before it is forwarded.
 */
#pragma once
// Drives the page in the program's web view from a test thread: runs scripts in it and
// takes pictures of it, on the main thread, waiting for their answers.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "private_home.hpp"
#include "quorrel/framework/app.hpp"

namespace page_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageDriver {
 public:
  explicit PageDriver(quorrel::framework::AppHandle handle) : handle_(std::move(handle)) {}

  // Runs a script in the page and answers its value as text (JSON for objects).
  std::string eval(const std::string& script) {
    std::promise<std::string> result;
    // Capturing result and script by reference relies on this thread blocking on the future below
    // until the callback has set it.
    handle_.run_on_main_thread([&] {
      WebKitWebView* view = find_view();
      if (view == nullptr) {
        result.set_value("<no view>");
        return;
      }
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* promise = static_cast<std::promise<std::string>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value == nullptr) {
              promise->set_value(std::string("<error: ") + (error ? error->message : "?") + ">");
              if (error) g_error_free(error);
              return;
            }
            // Objects come back as compact JSON with indent 0 and everything else in its string
            // form, so eventually compares plain text such as "true".
            gchar* text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : jsc_value_to_string(value);
            promise->set_value(text ? text : "");
            g_free(text);
            g_object_unref(value);
          },
          &result);
    });
    return result.get_future().get();
  }

  bool eventually(const std::string& script, const std::string& expected, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each try is a full round trip through the main thread; a script that throws yields an
      // "<error: ...>" text, which simply counts as no match.
      if (eval(script) == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The whole page as the web view renders it, once its pictures are loaded.
  bool screenshot(const fs::path& file) {
    // The outcome of this wait is ignored: after five seconds the picture is taken whether or not
    // the images have loaded.
    eventually("Array.from(document.images).every(i => !i.getAttribute('src') || i.complete)", "true", 5s);
    std::promise<bool> saved;
    struct Job {
      std::promise<bool>* saved;
      std::string file;
    };
    // Job lives on the heap and is freed by whichever path finishes: the no-view branch or the
    // snapshot callback.
    auto* job = new Job{&saved, file.string()};
    handle_.run_on_main_thread([&, job] {
      WebKitWebView* view = find_view();
      if (view == nullptr) {
        job->saved->set_value(false);
        delete job;
        return;
      }
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* job = static_cast<Job*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
            bool ok = false;
            if (surface != nullptr) {
              ok = cairo_surface_write_to_png(surface, job->file.c_str()) == CAIRO_STATUS_SUCCESS;
              cairo_surface_destroy(surface);
            }
            if (error != nullptr) g_error_free(error);
            job->saved->set_value(ok);
            delete job;
          },
          job);
    });
    return saved.get_future().get();
  }

 private:
  static GtkWidget* find_window() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
      GtkWidget* widget = GTK_WIDGET(l->data);
      // Matches the first toplevel that is a GtkBin holding a web view directly; the loop
      // condition stops at that first hit.
      if (GTK_IS_BIN(widget) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(widget)))) found = widget;
    }
    g_list_free(toplevels);
    return found;
  }
  static WebKitWebView* find_view() {
    GtkWidget* window = find_window();
    return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
  }

  quorrel::framework::AppHandle handle_;
};

// Lets `seen` look at the call's reply on its way to the page.
inline void watch_reply(quorrel::framework::Invoke& call,
                        std::function<void(const quorrel::framework::InvokeResponse&)> seen) {
  // The original resolver is kept by value so the reply still reaches the page after seen has
  // looked at it.
  quorrel::framework::InvokeResolver original = call.resolver;
  call.resolver = quorrel::framework::InvokeResolver(
      [seen = std::move(seen), original](quorrel::framework::InvokeResponse response) {
        seen(response);
        original.respond(std::move(response));
      });
}

}  // namespace page_test
