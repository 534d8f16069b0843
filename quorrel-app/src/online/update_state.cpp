/*
 * Keeps the update state that several threads share: the last check error, the most recently
 * announced update, and a flag that marks an install in progress. Each of these has its own mutex,
 * so a reader of one never waits on a writer of another. The same info is also turned into JSON
 * text for callers.
 */
#include "quorrel/app/online/update_state.hpp"

#include "quorrel/settings/json/writer.hpp"

namespace quorrel {

void UpdateState::set_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(text);
}

std::optional<std::string> UpdateState::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

// The stored info is replaced on every call, but the return is true only when nothing was stored
// or the version differs. For example, with "1.2" stored, announcing "1.2" with new notes updates
// the notes and returns false.
bool UpdateState::announce(UpdateInfo info) {
  std::lock_guard lock(available_mutex_);
  const bool known = available_ && available_->version == info.version;
  available_ = std::move(info);
  return !known;
}

std::optional<UpdateInfo> UpdateState::available() const {
  std::lock_guard lock(available_mutex_);
  return available_;
}

// Works as a test-and-set. The first caller gets true and every later caller gets false until
// end_installing runs, so a caller that got true must call end_installing.
bool UpdateState::begin_installing() {
  std::lock_guard lock(installing_mutex_);
  if (installing_) return false;
  installing_ = true;
  return true;
}

void UpdateState::end_installing() {
  std::lock_guard lock(installing_mutex_);
  installing_ = false;
}

namespace {

// Absent info is written as null, otherwise as version then notes. The status's "available" member
// uses this too, so it has the same shape as the standalone text.
void write_update_info(json::Writer& out, const std::optional<UpdateInfo>& info) {
  if (!info) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("version");
  out.string(info->version);
  out.key("notes");
  out.optional_string(info->notes);
  out.end_object();
}

}  // namespace

std::string serialize_update_info(const std::optional<UpdateInfo>& info) {
  json::Writer out;
  write_update_info(out, info);
  return out.take();
}

// Keys are written as currentVersion, available, then error.
std::string serialize_update_status(const UpdateStatus& status) {
  json::Writer out;
  out.begin_object();
  out.key("currentVersion");
  out.string(status.currentVersion);
  out.key("available");
  write_update_info(out, status.available);
  out.key("error");
  out.optional_string(status.error);
  out.end_object();
  return out.take();
}

}  // namespace quorrel
