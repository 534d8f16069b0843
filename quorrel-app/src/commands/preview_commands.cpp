// The live preview, the status box and the camera questions of the settings page. All run
// as tasks: they wait for the engine, a camera or the disk, never holding a lock meanwhile.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "commands.hpp"
#include "quorrel/app/commands/command_clock.hpp"
#include "quorrel/app/commands/preview_frame.hpp"
#include "quorrel/app/shell/engine_start.hpp"
#include "quorrel/capture/camera.hpp"
#include "quorrel/engine/camera_info.hpp"
#include "quorrel/engine/model_loading.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel::commands {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kCameraInfoWait = 3s;
// The reply channel waits in real time only, so the wait goes in short slices and the
// clock decides when it is over; an injected clock can then end it at once.
constexpr Clock::Duration kReceiveSlice = 50ms;

CommandReply reply_bytes(std::vector<uint8_t> bytes) { return CommandReply(std::in_place_index<1>, std::move(bytes)); }

std::optional<CameraFormatList> receive_within(Receiver<CameraFormatList>& replies, Clock& clock,
                                               Clock::Duration limit) {
  const Clock::Instant deadline = clock.now() + limit;
  for (;;) {
    if (auto list = replies.try_recv()) return list;
    // Dropped unanswered: the reply's sending end is gone.
    if (replies.finished()) return std::nullopt;
    const Clock::Duration left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) return std::nullopt;
    if (auto list = replies.recv_for(std::min(left, kReceiveSlice))) return list;
  }
}

Result<CameraFormatList> camera_info(const CommandCall& c, PreviewState& preview) {
  auto* settings = c.app.try_state<SharedSettings>();
  if (settings == nullptr) return fail(state_not_managed(c, "state"));
  auto [reply, replies] = make_channel<CameraFormatList>();

  if (preview.camera_running->load()) {
    if (auto engine = preview.engine_requests_sender()) {
      // The request names the camera it asks about, so right after a camera change the old
      // camera's formats never come back under the new camera's name.
      CameraInfoRequest request{settings->clone().cameraId, std::move(reply)};
      if (!engine->send(std::move(request))) return fail("Kamera-Thread beendet");
      auto list = receive_within(replies, command_clock(c.app), kCameraInfoWait);
      if (!list) return fail("Kamera antwortet nicht");
      return std::move(*list);
    }
  }

  const AppState stored = settings->clone();
  auto camera = open_camera(stored.cameraId, stored.cameraFormat);
  if (!camera) return fail(camera.error().text());
  answer_camera_info(*camera, std::move(reply));
  auto list = replies.try_recv();
  camera->drop();
  if (!list) return fail("Kamera antwortet nicht");
  return std::move(*list);
}

// Whether the engine would find the unified engine's model: asked of the very path the
// engine loads, so the page and the engine never disagree.
bool unified_model_present(const framework::AppHandle& app) {
  const FrameworkEngineHost host(app);
  const std::filesystem::path path = model_path(host, kUnifiedModelFile);
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace

CommandReply run_start_preview(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  // The preview shows the camera the engine uses, which follows the stored choice.
  auto device = optional_page_arg(c, "deviceId", json::read_string);
  if (!device) return argument_failure(device);
  (*preview)->shared->clear_frame();
  (*preview)->reopen_camera->store(false);
  (*preview)->preview_active->store(true);
  return reply_null();
}

CommandReply run_stop_preview(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  (*preview)->preview_active->store(false);
  return reply_null();
}

CommandReply run_get_preview_frame(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  auto after = page_arg(c, "after", read_u64);
  if (!after) return argument_failure(after);
  PreviewShared& shared = *(*preview)->shared;
  TakenPreview taken = shared.wait_for_frame(*after, command_clock(c.app));
  if (taken.frame) {
    // One compressor per runtime thread, reused for every frame it encodes.
    thread_local JpegEncoder encoder;
    auto reply = encode_preview_frame(*taken.frame, taken.seq, encoder);
    if (!reply) return reply_error(std::move(reply.error()));
    return reply_bytes(std::move(*reply));
  }
  if (auto error = shared.preview_error.get()) return reply_error(std::move(*error));
  return reply_bytes(preview_seq_bytes(taken.seq));
}

CommandReply run_get_engine_note(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  auto note = (*preview)->shared->engine_note.get();
  return note ? reply_json(std::move(*note)) : reply_null();
}

CommandReply run_get_vcam_status(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  VcamStatus status;
  status.error = (*preview)->shared->vcam_error.get();
  status.registered = vcam_registered(c.app);
  status.inUse = (*preview)->vcam_in_use->load();
  status.running = !status.error.has_value();
  return reply_json_text(serialize_vcam_status(status));
}

CommandReply run_get_camera_info(const CommandCall& c) {
  auto preview = state_arg<PreviewState>(c);
  if (!preview) return argument_failure(preview);
  auto list = camera_info(c, **preview);
  if (!list) return reply_error(std::move(list.error()));
  return reply_json_text(serialize_camera_format_list(*list));
}

CommandReply run_list_cameras(const CommandCall& c) {
  (void)c;
  auto cameras = enumerate_cameras();
  if (!cameras) return reply_error(cameras.error().text());
  return reply_json_text(serialize_camera_list(*cameras));
}

CommandReply run_get_unified_available(const CommandCall& c) { return reply_json(unified_model_present(c.app)); }

}  // namespace quorrel::commands
