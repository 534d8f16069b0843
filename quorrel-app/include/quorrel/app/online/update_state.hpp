#pragma once
// What the program knows about updates: the last check's failure, the update announced
// most recently (never cleared while the program runs), and whether an installation runs.
// Three fields, each behind its own mutex; no code holds two of them at once.
#include <mutex>
#include <optional>
#include <string>

namespace quorrel {

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;

  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
  std::string currentVersion;
  std::optional<UpdateInfo> available;
  std::optional<std::string> error;
};

class UpdateState {
 public:
  void set_error(std::optional<std::string> text);
  std::optional<std::string> error() const;

  // Stores the update and answers whether its version was new (differs byte for byte
  // from the stored one); comparison and replacement happen in one hold of the lock.
  bool announce(UpdateInfo info);
  std::optional<UpdateInfo> available() const;

  // Test-and-set: false when an installation is already under way.
  bool begin_installing();
  void end_installing();

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
  mutable std::mutex available_mutex_;
  std::optional<UpdateInfo> available_;
  std::mutex installing_mutex_;
  bool installing_ = false;
};

// Compact JSON: {"version":…,"notes":…} and {"currentVersion":…,"available":…,"error":…}.
std::string serialize_update_info(const std::optional<UpdateInfo>& info);
std::string serialize_update_status(const UpdateStatus& status);

}  // namespace quorrel
