#include "quorrel/engine/frame_pipeline.hpp"

#include <gtest/gtest.h>

#include "vcam_control.hpp"

#include <chrono>

#include "frame_pipeline_support.hpp"
#include "quorrel/core/model_use.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/engine/model_loading.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/testing/exit_during_pass.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::LogCapture;

// A picture whose pixel (x, y) is (x, y, 7, 255), for following pixels through rotations.
RgbaPicture coordinates(uint32_t w, uint32_t h) {
  RgbaPicture p{std::vector<uint8_t>(std::size_t{w} * h * 4), w, h};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
      px[0] = static_cast<uint8_t>(x);
      px[1] = static_cast<uint8_t>(y);
      px[2] = 7;
      px[3] = 255;
    }
  return p;
}

std::pair<int, int> at(const RgbaPicture& p, uint32_t x, uint32_t y) {
  const uint8_t* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
  return {px[0], px[1]};
}

TEST(CentredCrop, GoldenWindows) {
  struct Case {
    uint32_t w, h, ow, oh;
    CropWindow want;
  };
  for (const auto& c : {
           Case{720, 1280, 1280, 720, {0, 437, 720, 405}},   // a camera turned by 90 degrees
           Case{640, 480, 1280, 720, {0, 60, 640, 360}},     // 4:3 to 16:9
           Case{1920, 800, 640, 360, {249, 0, 1422, 800}},   // wider than 16:9: s = 800/360
           Case{1, 1, 1280, 720, {0, 0, 1, 1}},              // crop sides never below 1
       }) {
    EXPECT_EQ(centred_crop(c.w, c.h, c.ow, c.oh), c.want) << c.w << "x" << c.h;
  }
}

TEST(Orientation, RotationsFollowThePixelsAndMirrorFlipsRows) {
  const RgbaPicture p = coordinates(3, 2);
  const RgbaPicture r90 = rotate_rgba(p, Rotation::Deg90);
  ASSERT_EQ(r90.width, 2u);
  ASSERT_EQ(r90.height, 3u);
  EXPECT_EQ(at(r90, 0, 0), std::pair(0, 1));  // clockwise: the bottom-left pixel comes to the top left
  EXPECT_EQ(at(r90, 1, 0), std::pair(0, 0));
  EXPECT_EQ(at(r90, 0, 2), std::pair(2, 1));
  const RgbaPicture r180 = rotate_rgba(p, Rotation::Deg180);
  EXPECT_EQ(at(r180, 0, 0), std::pair(2, 1));
  const RgbaPicture r270 = rotate_rgba(p, Rotation::Deg270);
  EXPECT_EQ(at(r270, 0, 0), std::pair(2, 0));
  EXPECT_EQ(rotate_rgba(r90, Rotation::Deg270).rgba, p.rgba);

  RgbaPicture m = p;
  mirror_rgba(m);
  EXPECT_EQ(at(m, 0, 0), std::pair(2, 0));
  EXPECT_EQ(at(m, 1, 1), std::pair(1, 1));
  mirror_rgba(m);
  EXPECT_EQ(m.rgba, p.rgba);
}

TEST(PreparePicture, OutputSizeIsLeftAloneOtherSizesAreCroppedAndScaled) {
  const Frame hd = testing::solid_frame(1280, 720, 1, 2, 3);
  auto same = prepare_picture(hd.rgba, 1280, 720, Orientation{}, 1280, 720);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rgba, hd.rgba);

  // deg90 of 1280×720: the centred 720×405 band of the upright picture, scaled.
  const RgbaPicture camera{testing::random_bytes(1280 * 720 * 4, 5), 1280, 720};
  auto turned = prepare_picture(camera.rgba, 1280, 720, Orientation{Rotation::Deg90, false}, 1280, 720);
  ASSERT_TRUE(turned);
  const RgbaPicture upright = rotate_rgba(camera, Rotation::Deg90);
  RgbaPicture band{{}, 720, 405};
  for (uint32_t y = 0; y < 405; ++y) {
    const auto* row = &upright.rgba[std::size_t{437 + y} * 720 * 4];
    band.rgba.insert(band.rgba.end(), row, row + 720 * 4);
  }
  EXPECT_EQ(turned->rgba, resize_rgba(band, 1280, 720).rgba);

  // Same aspect: scaled only; mirror after scaling.
  auto mirrored = prepare_picture(coordinates(256, 144).rgba, 256, 144, Orientation{Rotation::Deg0, true}, 640, 360);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->width, 640u);
  RgbaPicture plain = resize_rgba(coordinates(256, 144), 640, 360);
  mirror_rgba(plain);
  EXPECT_EQ(mirrored->rgba, plain.rgba);
}

TEST(PreparePicture, ASpareBufferGivesTheSamePictureAndKeepsTheLargerBuffer) {
  struct Case {
    uint32_t w, h, out_w, out_h;
    Orientation orientation;
    std::size_t spare_bytes;
  };
  for (const Case c : {Case{1280, 720, 640, 360, {}, 0}, Case{1280, 720, 640, 360, {Rotation::Deg0, true}, 5000000},
                       Case{642, 362, 1280, 720, {}, 100}, Case{720, 1280, 640, 360, {Rotation::Deg90, false}, 0},
                       Case{640, 480, 640, 360, {}, 0}}) {
    const RgbaPicture camera{testing::random_bytes(std::size_t{c.w} * c.h * 4, c.w), c.w, c.h};
    std::vector<uint8_t> spare(c.spare_bytes, 9);
    auto plain = prepare_picture(camera, c.orientation, c.out_w, c.out_h);
    auto with_spare = prepare_picture(camera, c.orientation, c.out_w, c.out_h, &spare);
    ASSERT_TRUE(plain && with_spare);
    EXPECT_EQ(with_spare->width, c.out_w);
    EXPECT_EQ(with_spare->height, c.out_h);
    EXPECT_EQ(with_spare->rgba, plain->rgba) << c.w << "x" << c.h;
    // Scaled without crop or turn: the camera's buffer stays with the caller.
    if (c.w * c.out_h == c.h * c.out_w) {
      EXPECT_GE(spare.capacity(), camera.rgba.size());
    }
  }
}

TEST(PreparePicture, FramesThatDoNotHoldTheirSizeAreRefused) {
  const std::vector<uint8_t> bytes(64 * 4, 0);
  EXPECT_FALSE(prepare_picture(bytes, 0, 64, Orientation{}, 640, 360));
  EXPECT_FALSE(prepare_picture(bytes, 64, 0, Orientation{Rotation::Deg90, false}, 640, 360));
  EXPECT_FALSE(prepare_picture(bytes, 65, 1, Orientation{}, 640, 360));
  EXPECT_FALSE(prepare_picture(bytes, 0xFFFFFFFFu, 0xFFFFFFFFu, Orientation{}, 640, 360));
  EXPECT_TRUE(prepare_picture(bytes, 64, 1, Orientation{}, 640, 360));
}

TEST(Profile, PiecesAndLineFormat) {
  StageTimes times;
  times.times[0] = 18s;                       // 10.0 ms a frame over 1800 frames
  times.times[2] = 1s + 350ms;                 // 0.75 -> "0.8"
  times.times[8] = std::chrono::nanoseconds(89'999);  // 0.00005 -> "0.0"
  times.frames = 1800;
  const std::string_view names[] = {"Kamera", "Matte"};
  const Clock::Duration two[] = {times.times[0], times.times[2]};
  EXPECT_EQ(profile_pieces(names, two, 1800), (std::vector<std::string>{"Kamera 10.0", "Matte 0.8"}));
  EXPECT_EQ(profile_line(true, times, "Kamera-Thread 30.0 Bilder/s, 2.5 ms je Lesen"),
            "Profil ms/Bild (Hd, 1800 Bilder): gesamt 10.8 | Kamera 10.0, Vorbereitung 0.0, Matte 0.8, "
            "Hochskalieren 0.0, Person 0.0, Verfeinern 0.0, Gegenstände 0.0, Bild 0.0, Ausgabe 0.0 | "
            "Kamera-Thread 30.0 Bilder/s, 2.5 ms je Lesen");
}

// The pipeline on a fake host without an analysis thread; models as the test installs them.
class Pipeline : public ::testing::Test {
 protected:
  Pipeline() : state(host.clock().now(), std::nullopt) {}

  PipelineLinks links() {
    PipelineLinks l{host, preview, hooks, {}, nullptr, nullptr};
    l.take_dump_request = [this]() -> std::optional<std::filesystem::path> {
      if (!dump_wanted) return std::nullopt;
      dump_wanted = false;
      return host.root() / "logs" / "dump-1";
    };
    return l;
  }

  FramePass pass(Frame frame, bool vcam = false, bool preview_on = true) {
    FramePass p;
    p.frame = std::move(frame);
    p.frame_wait = 10ms;
    p.send_to_vcam = vcam;
    p.preview_active = preview_on;
    return p;
  }

  PassOutcome run(Frame frame, bool vcam = false, bool preview_on = true) {
    auto l = links();
    return run_frame_pipeline(state, loop, l, snapshot, pass(std::move(frame), vcam, preview_on));
  }

  void advance(Clock::Duration d) { host.manual_clock().advance(d); }

  std::optional<Frame> preview_frame() {
    std::lock_guard lock(preview.frame_mutex);
    return preview.frame_slot.frame;
  }

  FakeHost host;
  PreviewShared preview;
  QualityHooks hooks;
  EngineState state;
  PipelineLoopState loop;
  AppState snapshot;
  bool dump_wanted = false;
};

TEST_F(Pipeline, TwentyNineMillisecondsBetweenProcessedFrames) {
  const Frame f = testing::solid_frame(640, 360, 1, 2, 3);
  EXPECT_EQ(run(f), PassOutcome::Processed);
  advance(std::chrono::nanoseconds(28'999'999));
  EXPECT_EQ(run(f), PassOutcome::RateLimited);
  advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(run(f), PassOutcome::Processed);
  advance(40ms);
  // A frame without pixels is dropped silently (and still counts for the rate limit).
  EXPECT_EQ(run(Frame{}), PassOutcome::Dropped);
  advance(1ms);
  EXPECT_EQ(run(f), PassOutcome::RateLimited);
}

TEST_F(Pipeline, WithoutModelsTheCameraPictureGoesOutUnchanged) {
  const Frame f = testing::solid_frame(640, 360, 40, 50, 60);
  ASSERT_EQ(run(f), PassOutcome::Processed);
  const auto stored = preview_frame();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rgba, f.rgba);
  EXPECT_FALSE(stored->alpha);
}

TEST_F(Pipeline, ProfileLineEvery1800FramesWithStageAverages) {
  // The window already holds 1790 frames that each waited 10 ms for the camera.
  state.stage_times.frames = 1790;
  state.stage_times.times[0] = 1790 * 10ms;
  LogCapture log;
  const Frame f = testing::solid_frame(640, 360, 1, 2, 3);
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(run(f, false, false), PassOutcome::Processed);
    EXPECT_EQ(log.lines_starting("Profil ").size(), i < 9 ? 0u : 1u);
    advance(30ms);
  }
  const auto lines = log.lines_starting("Profil ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Profil ms/Bild (Sd, 1800 Bilder): gesamt 10.0 | Kamera 10.0, Vorbereitung 0.0, Matte 0.0, "
            "Hochskalieren 0.0, Person 0.0, Verfeinern 0.0, Gegenstände 0.0, Bild 0.0, Ausgabe 0.0 | ");
  EXPECT_EQ(state.stage_times.frames, 1u);
}

TEST_F(Pipeline, SlowFramesAreLoggedUpToFiveThenEveryHundredth) {
  LogCapture log;
  // The quality decision is the pipeline's first call after the preparation: let it cost 130 ms.
  hooks.frame_hd = [this](bool, Clock::Instant) {
    advance(130ms);
    return false;
  };
  const Frame f = testing::solid_frame(64, 36, 1, 2, 3);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(run(f), PassOutcome::Processed);
  const auto lines = log.lines_starting("Langsames Bild");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Langsames Bild #1: 130 ms (Discord=false, Vorschau=true, Matte=Sd)");
  EXPECT_EQ(lines[4], "Langsames Bild #5: 130 ms (Discord=false, Vorschau=true, Matte=Sd)");
  EXPECT_EQ(lines[5], "Langsames Bild #100: 130 ms (Discord=false, Vorschau=true, Matte=Sd)");
}

TEST_F(Pipeline, UnifiedChosenWithoutTheModelIsReportedOncePerRun) {
  LogCapture log;
  snapshot.engine = EngineChoice::Unified;
  const Frame f = testing::solid_frame(64, 36, 1, 2, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run(f), PassOutcome::Processed);
    advance(30ms);
  }
  EXPECT_EQ(log.lines_starting("Neue KI-Engine"),
            std::vector<std::string>{"Neue KI-Engine nicht verfügbar, nutze Klassisch"});
  EXPECT_EQ(preview.engine_note.get(), "Neue KI-Engine nicht verfügbar, nutze Klassisch");
}

TEST_F(Pipeline, UnifiedMatteGoesToTheVirtualCameraTheMaskViewToThePreviewAndADumpWhenAsked) {
  host.install_model("unified.onnx", "quorrel_unified.onnx");
  state.unified_model = std::move(*UnifiedModel::create(model_path(host, "quorrel_unified.onnx")));
  testing::ScopedVcamControl own_control;  // the stand-in's one camera is not shared with other tests
  auto vcam = VirtualCamera::create(QUORREL_VCAM_LIBRARY);
  ASSERT_TRUE(vcam) << vcam.error();
  snapshot.engine = EngineChoice::Unified;
  snapshot.showMask = true;
  snapshot.background.value = BackgroundChoice::Color{0, 0, 255};
  dump_wanted = true;

  // Left half red (a person to the stand-in network), right half dark green.
  Frame camera = testing::solid_frame(1280, 720, 0, 90, 0);
  for (uint32_t y = 0; y < 720; ++y)
    for (uint32_t x = 0; x < 640; ++x) camera.rgba[(std::size_t{y} * 1280 + x) * 4] = 255;

  LogCapture log;
  auto l = links();
  l.vcam = &*vcam;
  ASSERT_EQ(run_frame_pipeline(state, loop, l, snapshot, pass(camera, true, true)), PassOutcome::Processed);

  // The program sees the composite: the person kept, the rest over blue (BGR in the buffer).
  const auto bgr = vcam->buffer();
  const std::size_t left = (360 * 1280 + 100) * 3, right = (360 * 1280 + 1200) * 3;
  EXPECT_EQ(bgr[left + 2], 255);
  EXPECT_EQ(bgr[right], 255);
  EXPECT_EQ(bgr[right + 1], 0);
  // The preview holds the red mask view of the uncomposited frame, at 1280×720.
  const auto shown = preview_frame();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 1280u);
  Frame background_pixel = testing::solid_frame(1, 1, 0, 90, 0);
  background_pixel.alpha = std::vector<uint8_t>{0};
  EXPECT_EQ(shown->rgba[right / 3 * 4], mask_overlay(background_pixel).rgba[0]);
  EXPECT_NE(shown->rgba[right / 3 * 4], 0);
  EXPECT_TRUE(state.last_frame_unified);
  EXPECT_EQ(log.lines_starting("Debug-Bilder gespeichert: ").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(host.root() / "logs" / "dump-1" / "unified.png"));

  // Without the mask view the preview shows the composite, and every byte the program
  // sees is the composite's.
  snapshot.showMask = false;
  dump_wanted = false;
  advance(30ms);
  ASSERT_EQ(run_frame_pipeline(state, loop, l, snapshot, pass(camera, true, true)), PassOutcome::Processed);
  const auto composite = preview_frame();
  ASSERT_TRUE(composite);
  std::vector<uint8_t> want(VirtualCamera::kBufferBytes);
  rgba_rows_to_bgr(composite->rgba, want);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), vcam->buffer().begin()));
}

TEST_F(Pipeline, UnifiedFailureFallsBackToClassicForTheRestOfTheRun) {
  host.install_model("unified_short.onnx", "quorrel_unified.onnx");
  auto model = UnifiedModel::create(model_path(host, "quorrel_unified.onnx"));
  ASSERT_TRUE(model) << model.error();
  state.unified_model = std::move(*model);
  state.closeness.factor = 0.5f;
  snapshot.engine = EngineChoice::Unified;
  LogCapture log;
  const Frame f = testing::solid_frame(640, 360, 200, 10, 10);
  ASSERT_EQ(run(f), PassOutcome::Processed);
  EXPECT_FALSE(state.unified_model);
  EXPECT_EQ(preview.engine_note.get(), "Neue KI-Engine fehlgeschlagen, nutze Klassisch");
  advance(30ms);
  ASSERT_EQ(run(f), PassOutcome::Processed);
  EXPECT_EQ(preview.engine_note.get(), "Neue KI-Engine nicht verfügbar, nutze Klassisch");
  // Leaving the unified path restarts the distance gate.
  EXPECT_EQ(state.closeness.factor, 1.0f);
  EXPECT_FALSE(state.last_frame_unified);
  const auto lines = log.lines_starting("Neue KI-Engine");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Neue KI-Engine fehlgeschlagen, nutze Klassisch: "));
}

TEST_F(Pipeline, OverBudgetClassicFrameLetsTheNextReuseItsMatte) {
  host.install_model("matting.onnx", "rvm_mobilenetv3.onnx");
  state.classic.matting_model = std::move(*MattingModel::create(model_path(host, "rvm_mobilenetv3.onnx")));
  int accounted = 0;
  hooks.account = [&](Clock::Duration, Clock::Duration, bool, bool classic, Clock::Instant) {
    EXPECT_TRUE(classic);
    ++accounted;
    return true;  // every computed matte is over budget
  };
  const Frame f = testing::solid_frame(640, 360, 255, 0, 0);
  std::vector<std::vector<uint8_t>> kept;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(run(f), PassOutcome::Processed);
    ASSERT_TRUE(loop.last_alpha);
    kept.push_back(*loop.last_alpha);
    advance(30ms);
  }
  EXPECT_EQ(accounted, 2);  // frames 1 and 3; 2 and 4 reused the matte before them
  EXPECT_EQ(loop.last_alpha->size(), 640u * 360);
  // A reusing frame keeps the matte it reused.
  EXPECT_EQ(kept[1], kept[0]);
  EXPECT_EQ(kept[3], kept[2]);
}

}  // namespace
}  // namespace quorrel

namespace quorrel {
namespace {

// The engine thread's frame pass as the engine runs it, over models loaded as the engine
// loads them (the analysis thread included), with the slow stand-in as the matting model.
struct EngineThread {
  testing::FakeHost host;
  PreviewShared preview;
  QualityHooks hooks;
  std::optional<EngineState> state;
  PipelineLoopState loop;
  AppState snapshot;
};

// A frame pass and its outcome: a note (the matting model's or the analysis thread's
// failure) or a frame that is not processed ends the passes.
testing::TestPass slow_engine_frame() {
  auto engine = std::make_shared<EngineThread>();
  engine->host.install_model("matting_slow.onnx", "rvm_mobilenetv3.onnx");
  engine->host.install_model("segmentation.onnx", "person_multiclass.onnx");
  engine->state.emplace(load_models(engine->host, engine->preview, false));
  if (!engine->state->classic.matting_model) {
    std::fprintf(stderr, "no matting model: %s\n", engine->preview.engine_note.get().value_or("").c_str());
    std::_Exit(3);
  }
  return [engine]() -> std::optional<std::string> {
    engine->host.manual_clock().advance(40ms);
    FramePass pass;
    pass.frame = testing::solid_frame(640, 360, 200, 10, 10);
    pass.frame_wait = 10ms;
    pass.preview_active = true;
    const PipelineLinks links{engine->host, engine->preview, engine->hooks, {}, nullptr, nullptr};
    const PassOutcome outcome =
        run_frame_pipeline(*engine->state, engine->loop, links, engine->snapshot, std::move(pass));
    if (auto note = engine->preview.engine_note.get()) return note;
    if (outcome == PassOutcome::Ending) return std::string("frame refused: ") + kModelPassRefused;
    if (outcome != PassOutcome::Processed) return std::string("frame not processed");
    return std::nullopt;
  };
}

// Every frame that was let in went well, the one under way at exit() included; then a frame
// or a model run inside it was refused.
TEST(FramePassDeathTest, AnExitWaitsForTheEngineThreadsFrameUnderWayAndLetsNoOtherIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::exit_during_a_pass(slow_engine_frame), ::testing::ExitedWithCode(0),
              std::string(testing::kPassesWentWell) + ".*" + kModelPassRefused);
}

TEST(DistanceGate, NewMaximumRestartsTheGateAndTheFactorScalesTheMask) {
  testing::FakeHost host;  // no person model: the gate decides from its state alone
  const auto t0 = host.clock().now();
  EngineState state(t0, std::nullopt);
  state.closeness.threshold = 0.18f;  // near, as the last frames left it: far away and faded
  state.closeness.near = false;
  state.closeness.factor = 0.2f;
  AppState snapshot;
  snapshot.maxDistance = MaxDistance::Far;
  const Frame small = testing::solid_frame(640, 360, 1, 2, 3);

  std::vector<uint8_t> mask(16, 200);
  apply_distance_gate(state, host, snapshot, small, mask, t0 + 30ms);
  EXPECT_EQ(state.closeness.threshold, 0.075f);
  EXPECT_TRUE(state.closeness.near);
  EXPECT_EQ(state.closeness.factor, 1.0f);
  EXPECT_EQ(mask, std::vector<uint8_t>(16, 200));

  // Same maximum, subject far: the factor falls by 30 ms / 0.3 s and scales the mask.
  state.closeness.near = false;
  state.closeness.factor = 0.5f;
  apply_distance_gate(state, host, snapshot, small, mask, t0 + 60ms);
  EXPECT_NEAR(state.closeness.factor, 0.4f, 1e-6);
  EXPECT_EQ(mask, std::vector<uint8_t>(16, 80));  // 200 × 0.4 + 0.5, truncated
  EXPECT_EQ(state.closeness_updated, t0 + 60ms);

  // Off: the mask stays, the time of the last update still moves.
  snapshot.maxDistance = MaxDistance::Off;
  apply_distance_gate(state, host, snapshot, small, mask, t0 + 90ms);
  EXPECT_EQ(mask, std::vector<uint8_t>(16, 80));
  EXPECT_EQ(state.closeness_updated, t0 + 90ms);
}

}  // namespace
}  // namespace quorrel
