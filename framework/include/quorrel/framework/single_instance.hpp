#pragma once
// One running instance per user and application identifier, through a socket in the
// user's private runtime folder. The first process listens; a later one connects,
// hands over its arguments and working folder and learns it is not the first.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  enum class Outcome { First, HandedOver };

  // Becomes the listening first instance, or hands the start over to the running one.
  // on_start runs on the listener thread for every later start. A later start must send
  // its whole message within message_deadline of connecting, or it is dropped.
  static Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>> acquire(
      const std::filesystem::path& socket_path, const SecondStart& this_start,
      std::function<void(SecondStart)> on_start,
      std::chrono::milliseconds message_deadline = std::chrono::milliseconds(2000));

  ~InstanceLock();
  // Stops listening and removes the socket, so a new process can be the first.
  void release();

 private:
  struct Listener;
  explicit InstanceLock(std::shared_ptr<Listener> listener);
  std::shared_ptr<Listener> listener_;
};

// "<runtime dir>/<identifier>.sock": $XDG_RUNTIME_DIR, else a private folder of ours in
// the temporary folder (created 0700 and checked to be ours).
Result<std::filesystem::path> instance_socket_path(const std::string& identifier);

// The message a second start sends, and its reading (which refuses anything malformed).
// Arguments and the folder are bytes: text that is not UTF-8 arrives unchanged.
std::string encode_second_start(const SecondStart& start);
Result<SecondStart> decode_second_start(const std::string& text);

}  // namespace quorrel::framework
