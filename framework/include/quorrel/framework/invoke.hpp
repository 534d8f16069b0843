#pragma once
// The call of a command by a page: its name, its payload (a JSON value or raw bytes),
// the window it came from, and the reply. The reply may be answered once, from any
// thread, with JSON, raw bytes or an error text; later answers are ignored. A reply
// whose last copy goes away unanswered is answered with an error, so no page waits
// for ever.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorrel::framework {

using Json = nlohmann::json;
// Replies keep their members in the order the command wrote them.
using ReplyJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

using InvokeBody = std::variant<Json, Bytes>;

struct InvokeError {
  std::string text;
  friend bool operator==(const InvokeError&, const InvokeError&) = default;
};

using InvokeResponse = std::variant<ReplyJson, Bytes, InvokeError>;

class InvokeResolver {
 public:
  using Sink = std::function<void(InvokeResponse)>;

  explicit InvokeResolver(Sink sink);

  // Each answers whether this was the first answer.
  bool resolve(ReplyJson value) const;
  bool resolve_raw(Bytes bytes) const;
  bool reject(std::string text) const;
  bool respond(InvokeResponse response) const;

  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  InvokeBody body;
  InvokeResolver resolver;
  std::string window;
};

class AppHandle;

// The program's command handler: answers whether it handles the command. When it does,
// it answers the reply itself (at once or later, for example from a task it moves the
// whole call into); when it does not, it must leave the call untouched.
using InvokeHandler = std::function<bool(AppHandle& app, Invoke& call)>;

std::string not_found_text(const std::string& command);

}  // namespace quorrel::framework
