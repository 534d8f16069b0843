/*
 * Tests the preview, status and camera commands against the PreviewState the app manages.
 * PreviewCommands starts the app in SetUp and, standing in for the engine, stores frames straight
 * into the shared preview state. It reads them back through get_preview_frame, whose bytes reply
 * starts with an 8-byte little-endian sequence number and, when a newer frame exists, continues
 * with a JPEG. CameraCommands installs a simulated media platform and can take the engine-request
 * channel itself, so a test thread answers, holds or drops camera-info requests. PreviewWithEngine
 * runs the real engine thread on the simulated camera instead.
 */
#include <chrono>
#include <future>
#include <thread>

#include "command_fixture.hpp"
#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using framework::Bytes;
using framework::Json;
using testing::CommandsApp;
using testing::error_text;
using testing::json_of;

class PreviewCommands : public CommandsApp {
 protected:
  void SetUp() override {
    CommandsApp::SetUp();
    // Every test of this fixture and of CameraCommands starts with the app already running.
    start();
    preview = &handle->state<PreviewState>();
  }

  // What the engine does with each output frame.
  void store(uint32_t width, uint32_t height, std::size_t extra_bytes = 0) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    // The size is computed in size_t so width*height*4 cannot wrap in 32 bits. extra_bytes makes
    // the buffer longer than the frame's size.
    frame.rgba.assign(std::size_t{width} * height * 4 + extra_bytes, 0);
    // A varying byte pattern rather than all zeros.
    for (std::size_t i = 0; i < frame.rgba.size(); ++i) frame.rgba[i] = static_cast<uint8_t>(i * 7);
    preview->shared->store_frame(std::move(frame));
  }

  framework::InvokeResponse frame_after(uint64_t after) { return call("get_preview_frame", Json{{"after", after}}); }

  PreviewState* preview = nullptr;
};

// Little-endian: byte 0 is least significant, so {2,0,0,0,0,0,0,0} gives 2. at() throws on a reply
// shorter than 8 bytes.
uint64_t seq_of(const Bytes& bytes) {
  uint64_t seq = 0;
  for (int i = 7; i >= 0; --i) seq = (seq << 8) | bytes.at(static_cast<std::size_t>(i));
  return seq;
}

// The picture part of a preview reply, decoded; its size as width and height.
std::pair<uint32_t, uint32_t> jpeg_size(const Bytes& reply) {
  EXPECT_GT(reply.size(), 8u);
  // Skips the 8-byte number and decodes the rest.
  auto decoded = decode_image(std::span(reply).subspan(8), ImageKind::Jpeg);
  EXPECT_TRUE(decoded) << decoded.error();
  // On failure it answers 0x0, so the caller's size comparison fails as well.
  return decoded ? std::pair(decoded->width, decoded->height) : std::pair(0u, 0u);
}

TEST_F(PreviewCommands, FramesArriveAsJpegAtMost640WideWithAGrowingNumber) {
  EXPECT_EQ(json_of(call("start_preview", Json{{"deviceId", "x"}})), Json(nullptr));
  EXPECT_TRUE(preview->preview_active->load());

  const struct {
    uint32_t width, height;
    std::pair<uint32_t, uint32_t> sent;
  } cases[] = {{1280, 720, {640, 360}}, {640, 480, {640, 480}}, {800, 800, {640, 360}}, {320, 240, {320, 240}}};
  uint64_t after = 0;
  for (const auto& c : cases) {
    store(c.width, c.height, c.width == 320 ? 12 : 0);
    const auto reply = frame_after(after);
    ASSERT_TRUE(std::holds_alternative<Bytes>(reply)) << error_text(reply);
    const Bytes& bytes = std::get<Bytes>(reply);
    // Each store advances the number by one, so the reply is exactly one past the number asked
    // after.
    EXPECT_EQ(seq_of(bytes), after + 1);
    EXPECT_EQ(jpeg_size(bytes), c.sent) << c.width << "x" << c.height;
    // The next request asks only for frames newer than the one just received.
    after = seq_of(bytes);
  }
}

TEST_F(PreviewCommands, WithoutANewerFrameTheCurrentNumberOrThePreviewErrorIsAnswered) {
  // Before any store the number is 0 and no picture follows, giving eight zero bytes.
  EXPECT_EQ(std::get<Bytes>(frame_after(0)), Bytes(8, 0)) << "nothing stored yet";

  store(64, 36);
  store(64, 36);
  // Two stores before a read: the first frame is overwritten and the reply carries number 2.
  ASSERT_EQ(seq_of(std::get<Bytes>(frame_after(0))), 2u) << "only the newest frame is given";
  EXPECT_EQ(std::get<Bytes>(frame_after(2)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0})) << "taken already";
  // Asking after a number beyond the current one is not an error; it answers the current number
  // alone.
  EXPECT_EQ(std::get<Bytes>(frame_after(9)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0})) << "asked ahead";

  // start_preview drops a waiting frame and keeps the number.
  store(64, 36);
  // No payload, since deviceId is optional. Frame 3 was waiting and is dropped, so asking after 2
  // gives number 3 without a picture.
  call("start_preview");
  EXPECT_EQ(std::get<Bytes>(frame_after(2)), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));

  preview->shared->report_preview_error("Kamera liefert keine Bilder mehr");
  // With no newer frame, the reported error text is the answer.
  EXPECT_EQ(error_text(frame_after(3)), "Kamera liefert keine Bilder mehr");
  store(64, 36);
  EXPECT_EQ(seq_of(std::get<Bytes>(frame_after(3))), 4u) << "a newer frame goes before the error";
  EXPECT_EQ(error_text(frame_after(4)), "Kamera liefert keine Bilder mehr") << "the text stays";
}

TEST_F(PreviewCommands, AFrameShorterThanItsSizeIsRefused) {
  Frame frame;
  frame.width = 1280;
  frame.height = 720;
  // One byte short of 1280*720*4.
  frame.rgba.assign(1280 * 720 * 4 - 1, 0);
  preview->shared->store_frame(std::move(frame));
  EXPECT_EQ(error_text(frame_after(0)), "frame buffer size mismatch");

  Frame huge;
  // width*height*4 here is about 2^66, more than 64 bits hold; with an empty buffer this frame
  // must still be refused.
  huge.width = 0xFFFFFFFFu;
  huge.height = 0xFFFFFFFFu;
  preview->shared->store_frame(std::move(huge));
  // The refused frame above took number 1, so this one is 2.
  EXPECT_EQ(error_text(frame_after(1)), "frame buffer size mismatch");
  // A refused frame is consumed: only its number remains.
  EXPECT_EQ(std::get<Bytes>(frame_after(1)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0})) << "the frame is gone";
}

TEST_F(PreviewCommands, StatusBoxShowsTheEngineNoteAndTheVirtualCamera) {
  EXPECT_EQ(json_of(call("get_engine_note")), Json(nullptr));
  // Defaults: not registered, running, not in use, no error.
  EXPECT_EQ(json_of(call("get_vcam_status")),
            Json::parse(R"({"registered":false,"running":true,"inUse":false,"error":null})"));

  preview->shared->engine_note.set("Kamera: USB Kamera statt der gespeicherten");
  preview->vcam_in_use->store(true);
  EXPECT_EQ(json_of(call("get_engine_note")), Json("Kamera: USB Kamera statt der gespeicherten"));
  EXPECT_EQ((*json_of(call("get_vcam_status")))["inUse"], true);

  preview->vcam_in_use->store(false);
  // Once an error text is set, running reads false and the text appears in error.
  preview->shared->vcam_error.set("Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)");
  EXPECT_EQ(json_of(call("get_vcam_status")),
            (Json{{"registered", false}, {"running", false}, {"inUse", false},
                  {"error", "Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)"}}));
  EXPECT_EQ(json_of(call("get_unified_available")), Json(false));
}

// The simulated camera without pacing, so opening it does not wait for a frame time.
class CameraCommands : public PreviewCommands {
 protected:
  // Members are built before SetUp runs, so the scoped platform is in place when start() builds
  // the app.
  CameraCommands() : platform(make_platform()), scoped(platform) {}

  static std::shared_ptr<media::SimMediaPlatform> make_platform() {
    auto script = media::default_sim_script();
    // Without pacing, opening the camera does not wait for a frame time.
    script.pace_frames = false;
    return std::make_shared<media::SimMediaPlatform>(std::move(script));
  }

  // A stand-in for the engine thread: it takes the requests of the engine-request channel.
  Receiver<CameraInfoRequest> engine_requests() {
    auto [sender, receiver] = make_channel<CameraInfoRequest>();
    // With a sender in place and camera_running set, get_camera_info sends its request on this
    // channel rather than opening a camera itself.
    preview->put_engine_requests(std::move(sender));
    preview->camera_running->store(true);
    return std::move(receiver);
  }

  std::shared_ptr<media::SimMediaPlatform> platform;
  media::ScopedMediaPlatform scoped;
};

TEST_F(CameraCommands, WithoutACaptureThreadTheStoredCameraIsOpenedForItsFormats) {
  const auto list = json_of(call("get_camera_info"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), Json::parse(R"({"current":{"fps":30.0,"height":1080,"width":1920},"formats":[
      {"fps":30.0,"height":1080,"width":1920},{"fps":5.0,"height":1080,"width":1920},
      {"fps":30.0,"height":720,"width":1280},{"fps":10.0,"height":720,"width":1280},
      {"fps":30.0,"height":480,"width":640},{"fps":30.0,"height":360,"width":640}]})").dump());
  // The camera is opened only to read its formats and holds no objects once the reply is given.
  EXPECT_EQ(platform->live_objects(), 0) << "the camera is released again";

  const auto cameras = json_of(call("list_cameras"));
  EXPECT_EQ(cameras, Json::parse(R"([{"id":"\\\\?\\quorrel#testbild#0","name":"Quorrel Testbild"}])"));

  // With no devices, the list is empty and opening fails with a non-empty text.
  platform->set_devices({});
  EXPECT_EQ(json_of(call("list_cameras")), Json::array());
  EXPECT_FALSE(error_text(call("get_camera_info")).empty()) << "the open failure's text";
}

TEST_F(CameraCommands, WhileTheEngineHoldsTheCameraItsCaptureThreadAnswers) {
  // Set before the channel exists; the request must still name this stored id.
  call("set_camera", Json{{"cameraId", "cam-7"}});
  auto requests = engine_requests();
  std::thread engine([&] {
    auto request = requests.recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->camera_id, std::optional<std::string>("cam-7")) << "the request names the camera";
    // The float fps comes back in the reply as 29.97.
    request->reply.send(CameraFormatList{{{1280, 720, 29.97f}}, std::nullopt});
  });
  EXPECT_EQ(json_of(call("get_camera_info")),
            Json::parse(R"({"formats":[{"width":1280,"height":720,"fps":29.97}],"current":null})"));
  engine.join();
  // Answered by the engine's side alone; the platform was never asked to open anything.
  EXPECT_EQ(platform->calls().size(), 0u) << "no camera was opened";
}

TEST_F(CameraCommands, AnUnansweredRequestEndsTheCallWithTheEnginesTexts) {
  auto requests = engine_requests();
  // Dropped unanswered (the camera was released before its capture thread answered).
  auto dropped = send("get_camera_info");
  // The received request is a temporary and is destroyed unanswered, which ends the waiting call
  // with its error.
  ASSERT_TRUE(requests.recv());
  EXPECT_EQ(error_text(dropped.get()), "Kamera antwortet nicht");

  // Held without an answer: the call gives up after three seconds.
  auto held = send("get_camera_info");
  auto request = requests.recv();
  ASSERT_TRUE(request);
  // 100ms of real time is not enough: the three-second wait runs on the fixture's manual clock.
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  // Advancing the manual clock makes the held call give up without any real waiting.
  clock.advance(3s);
  EXPECT_EQ(error_text(held.get()), "Kamera antwortet nicht");

  // The engine's receiving end is gone.
  { auto gone = std::move(requests); }
  EXPECT_EQ(error_text(call("get_camera_info")), "Kamera-Thread beendet");
}

TEST_F(CameraCommands, AsynchronousCallsAreAnsweredInTheOrderTheyFinish) {
  auto requests = engine_requests();
  auto first = send("get_camera_info");
  auto request = requests.recv();
  ASSERT_TRUE(request);
  auto second = send("get_engine_note");
  // The second call is answered while the first still waits on its request.
  EXPECT_EQ(json_of(second.get()), Json(nullptr)) << "the second call is answered while the first still waits";
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  request->reply.send(CameraFormatList{});
  EXPECT_EQ(json_of(first.get()), Json::parse(R"({"formats":[],"current":null})"));
}

// The real engine on the simulated camera behind the preview commands.
class PreviewWithEngine : public CommandsApp {};

TEST_F(PreviewWithEngine, StartingThePreviewBringsCameraPicturesWithGrowingNumbers) {
  // Paced default script, so pictures come at camera speed.
  engine = EngineThreadOptions{true, EngineSeams{std::make_shared<media::SimMediaPlatform>(media::default_sim_script()), nullptr}};
  start();
  EXPECT_EQ(json_of(call("start_preview", Json{{"deviceId", "x"}})), Json(nullptr));
  uint64_t last = 0;
  int pictures = 0;
  // Real-time deadline, since the engine delivers pictures on its own schedule.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; pictures < 3 && std::chrono::steady_clock::now() < deadline;) {
    const auto reply = call("get_preview_frame", Json{{"after", last}});
    const auto* bytes = std::get_if<Bytes>(&reply);
    ASSERT_NE(bytes, nullptr) << error_text(reply);
    // An 8-byte reply means no newer picture yet; the loop asks again.
    if (bytes->size() == 8) continue;  // no newer picture yet
    const uint64_t seq = seq_of(*bytes);
    EXPECT_GT(seq, last);
    // Pictures come back scaled to 640x360.
    EXPECT_EQ(jpeg_size(*bytes), std::pair(640u, 360u));
    last = seq;
    ++pictures;
  }
  EXPECT_EQ(pictures, 3);
  EXPECT_TRUE(handle->state<PreviewState>().camera_running->load());
  EXPECT_EQ(json_of(call("stop_preview")), Json(nullptr));
}

}  // namespace
}  // namespace quorrel
