#include "quorrel/framework/invoke.hpp"

#include <atomic>

namespace quorrel::framework {

struct InvokeResolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    // A reply nobody answered would leave the page's promise pending for ever.
    if (!done.exchange(true) && sink) {
      try {
        sink(InvokeError{"command ended without a reply"});
      } catch (...) {
      }
    }
  }
  std::atomic<bool> done{false};
  Sink sink;
};

InvokeResolver::InvokeResolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool InvokeResolver::respond(InvokeResponse response) const {
  // A resolver moved away from answers nothing: its call is answered by its new owner.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(response));
  return true;
}

bool InvokeResolver::resolve(ReplyJson value) const { return respond(InvokeResponse(std::in_place_index<0>, std::move(value))); }
bool InvokeResolver::resolve_raw(Bytes bytes) const { return respond(InvokeResponse(std::in_place_index<1>, std::move(bytes))); }
bool InvokeResolver::reject(std::string text) const { return respond(InvokeError{std::move(text)}); }
bool InvokeResolver::answered() const { return !state_ || state_->done.load(); }

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

}  // namespace quorrel::framework
