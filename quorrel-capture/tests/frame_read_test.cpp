/*
 * Checks the step that turns one camera sample into an RGBA frame: the BGRX-to-RGBA row converter
 * on its own, then read_frame_full and read_frame_scaled against a simulated camera. Each fixture
 * test opens a simulated NV12 camera of a chosen size and clears the call log that the opening
 * left. It then queues scripted reads and compares the pixels with a plain per-pixel reference,
 * and counts the platform calls made (ReadSample, Lock, Unlock, CoInitializeEx). The cases cover
 * stream ticks and flags, read and buffer failures, padded or odd strides, downscaling by an exact
 * ratio, worker counts, and sizes that must be rejected.
 */
#include "quorrel/capture/frame_read.hpp"

#include <gtest/gtest.h>

#include "capture_test_support.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

using media::SimCall;
using media::SimRead;
using testing::bgrx_buffer;
using testing::calls_starting;
using testing::ScopedEnv;

// The expected conversion, pixel by pixel.
std::vector<uint8_t> expected_rgba(const std::vector<uint8_t>& bgrx, uint32_t w, uint32_t h, std::size_t stride) {
  // The output is packed at w*4 bytes per row, while source rows lie stride bytes apart, so any
  // padding past w*4 in the source is skipped. The size_t product keeps w*h*4 from wrapping.
  std::vector<uint8_t> out(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* s = &bgrx[y * stride + x * 4];
      uint8_t* d = &out[(std::size_t{y} * w + x) * 4];
      // Swaps bytes 0 and 2, keeps byte 1 and sets alpha to 255 whatever the fourth source byte
      // holds. For example, source {10,20,30,99} gives {30,20,10,255}.
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
    }
  return out;
}

// Every width up to past a few of the widest kernel's steps, so each kernel's tail and each
// hand-over between kernels is met; bytes beyond the row stay untouched.
TEST(BgrxRowToRgba, AgreesWithThePlainConversionAtEveryWidth) {
  // Widths 0 through 100 are all tried, and width 0 must write nothing.
  constexpr uint32_t kMost = 100;
  std::vector<uint8_t> bgrx(std::size_t{kMost} * 4);
  // i*37+11 truncated to a byte gives 11, 48, 85, … so neighbouring bytes differ and a swapped or
  // shifted channel shows up.
  for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = static_cast<uint8_t>(i * 37 + 11);
  for (uint32_t width = 0; width <= kMost; ++width) {
    // One row only, so the stride argument (the whole buffer) never comes into play.
    std::vector<uint8_t> expected = expected_rgba(bgrx, width, 1, bgrx.size());
    // Pads the reference to the output's 404 bytes with the same 0xCD fill, so every byte past
    // width*4 must still hold 0xCD after the call.
    expected.resize(bgrx.size() + 4, 0xCD);
    std::vector<uint8_t> rgba(bgrx.size() + 4, 0xCD);
    bgrx_row_to_rgba(bgrx.data(), rgba.data(), width);
    EXPECT_EQ(rgba, expected) << width << " pixels";
  }
}

// A camera of the given size, opened; its test read has been taken.
class FrameRead : public ::testing::Test {
 protected:
  // Builds a platform with one camera, id cam, that offers only w x h at 30/1 in NV12. It opens
  // the camera with no device or format preference and checks that the chosen size is that one.
  void open(uint32_t w, uint32_t h) {
    auto device = media::sim_camera("Kamera", "cam", {media::sim_native(w, h, 30, 1, "NV12")});
    sim_ = testing::sim_with({device});
    auto capture = open_camera(sim_, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    capture_ = std::move(*capture);
    ASSERT_EQ(capture_.width, w);
    ASSERT_EQ(capture_.height, h);
    // Drops the calls made while opening, including its test read, so each test counts only its
    // own ReadSample, Lock and Unlock calls.
    sim_->clear_calls();
  }
  // Queued reads belong to device id cam and are used in order by the following read_frame calls.
  void queue(std::vector<SimRead> reads) { sim_->queue_reads("cam", std::move(reads)); }
  static SimRead bytes(std::vector<uint8_t> b) { return SimRead{.bytes = std::move(b)}; }

  // Holds QUORREL_SW_VIDEO at no value for the fixture's whole life.
  ScopedEnv env_{"QUORREL_SW_VIDEO", std::nullopt};
  std::shared_ptr<media::SimMediaPlatform> sim_;
  CameraCapture capture_;
};

TEST_F(FrameRead, StreamTickIsFollowedByAnotherRead) {
  open(4, 2);
  const auto buf = bgrx_buffer(4, 2, 16);
  // The first read is a bare tick with no sample. The second is a 4x2 buffer with 16-byte rows, 32
  // bytes in all.
  queue({{.flags = media::kReadFlagStreamTick, .has_sample = false}, bytes(buf)});
  auto frame = read_frame_full(capture_);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->rgba, expected_rgba(buf, 4, 2, 16));
  // A plain camera read yields neither an alpha nor a foreground plane.
  EXPECT_FALSE(frame->alpha.has_value());
  EXPECT_FALSE(frame->foreground.has_value());
  // Two ReadSample calls show the tick was read past. One Unlock shows that only the sample's
  // buffer was locked and released.
  EXPECT_EQ(calls_starting(*sim_, "ReadSample").size(), 2u);
  EXPECT_EQ(calls_starting(*sim_, "CoInitializeEx").size(), 1u);
  EXPECT_EQ(calls_starting(*sim_, "Unlock").size(), 1u);
}

TEST_F(FrameRead, SampleIsUsedWhateverOtherFlagsCameWithIt) {
  open(4, 2);
  const auto buf = bgrx_buffer(4, 2, 16);
  // New stream, changed media type, a tick that carries a sample, a stream error beside a sample.
  for (uint32_t flags : {0x4u | 0x20u, media::kReadFlagStreamTick, media::kReadFlagError}) {
    // The log is cleared on each round, so the single-ReadSample check covers only this flag set.
    sim_->clear_calls();
    // One read carrying both the flags and a sample: the sample must be used, not skipped in
    // favour of a further read.
    queue({SimRead{.flags = flags, .bytes = buf}});
    auto frame = read_frame_full(capture_);
    ASSERT_TRUE(frame.has_value()) << flags;
    EXPECT_EQ(frame->rgba, expected_rgba(buf, 4, 2, 16));
    EXPECT_EQ(calls_starting(*sim_, "ReadSample").size(), 1u) << flags;
  }
}

TEST_F(FrameRead, ReadErrors) {
  open(4, 2);
  struct Case {
    uint32_t result;
    uint32_t flags;
    bool has_sample;
    int byte_count;  // -1: a good buffer
    const char* text;
  };
  const Case cases[] = {
      {0, media::kReadFlagEndOfStream, true, -1, "camera stream ended"},
      {0, media::kReadFlagError, false, -1, "no sample from camera (flags=1)"},
      {0, 0, false, -1, "no sample from camera (flags=0)"},
      {0xC00D3EA3, 0, true, -1, " (0xC00D3EA3)"},
      {0, 0, true, 31, "unexpected camera buffer layout: 4x2, buffer=31 bytes"},
      {0, 0, true, 0, "unexpected camera buffer layout: 4x2, buffer=0 bytes"},
  };
  for (const Case& c : cases) {
    SimRead read{.result = c.result, .flags = c.flags, .has_sample = c.has_sample};
    // Only a non-negative count replaces the default buffer. 31 is one byte short of 4*2*4 = 32,
    // and 0 is an empty buffer.
    if (c.byte_count >= 0) read.bytes = std::vector<uint8_t>(static_cast<std::size_t>(c.byte_count));
    queue({std::move(read)});
    // Each case goes through the scaled path (4x2 to 2x1) and must fail with exactly its text.
    auto frame = read_frame_scaled(capture_, 2, 1);
    ASSERT_FALSE(frame.has_value()) << c.text;
    EXPECT_EQ(frame.error().text(), c.text);
  }
  // A layout failure still unlocks the buffer; a failed read leaves the camera open.
  EXPECT_EQ(calls_starting(*sim_, "Lock").size(), 2u);
  EXPECT_EQ(calls_starting(*sim_, "Unlock").size(), 2u);
  // A tick that also flags the end without a sample is read past, as any tick.
  queue({{.flags = media::kReadFlagEndOfStream | media::kReadFlagStreamTick, .has_sample = false}});
  // Succeeds only if a tick flagged as the end is not taken as the end of the stream.
  EXPECT_TRUE(read_frame_full(capture_).has_value());
}

TEST_F(FrameRead, BufferFailuresArePlatformErrors) {
  open(4, 2);
  // Each failure fires once, so the first read fails at ConvertToContiguousBuffer and the second
  // gets past it and fails at Lock, which is the order the loop expects.
  sim_->add_failure({.call = SimCall::ConvertToContiguousBuffer, .code = 0x80004005, .times = 1});
  sim_->add_failure({.call = SimCall::Lock, .code = 0x8007000E, .times = 1});
  for (uint32_t code : {0x80004005u, 0x8007000Eu}) {
    auto frame = read_frame_full(capture_);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(frame.error().is_platform());
    // The error keeps the platform's raw code.
    EXPECT_EQ(frame.error().code(), code);
  }
  // Neither failed read locked a buffer, so there is nothing to unlock.
  EXPECT_TRUE(calls_starting(*sim_, "Unlock").empty());
}

TEST_F(FrameRead, PaddedRowsTakeTheFullPathAndSkipThePadding) {
  open(6, 3);
  // Stride 6*4+8 = 32: each 24-byte row is followed by 8 padding bytes, 96 bytes in all.
  const auto buf = bgrx_buffer(6, 3, 6 * 4 + 8);
  queue({bytes(buf)});
  auto frame = read_frame_scaled(capture_, 2, 1);  // ratio 3, but the rows are padded
  ASSERT_TRUE(frame.has_value());
  // The result stays at the capture size of 6x3 instead of the 2x1 that was asked for.
  EXPECT_EQ(frame->width, 6u);
  EXPECT_EQ(frame->height, 3u);
  // A reference with stride 32 skips the 8 padding bytes of each row.
  EXPECT_EQ(frame->rgba, expected_rgba(buf, 6, 3, 32));
}

TEST_F(FrameRead, ExtraBytesWidenTheStride) {
  open(4, 2);
  // 16-byte rows and 3 spare bytes: too few for a wider stride, read packed.
  auto packed = bgrx_buffer(4, 2, 16, 1);
  queue({bytes(packed)});
  auto frame = read_frame_full(capture_);
  ASSERT_TRUE(frame.has_value());
  // This buffer is still read with the packed 16-byte stride.
  EXPECT_EQ(frame->rgba, expected_rgba(packed, 4, 2, 16));
  // Two spare bytes at the very end: stride 17, the second row starts at byte 17.
  auto wide = bgrx_buffer(4, 2, 16, 2);
  queue({bytes(wide)});
  // The 17-byte stride does not take the scaled path: the frame comes back at width 4, not 2.
  frame = read_frame_scaled(capture_, 2, 1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 4u);
  // With stride 17, row 1 is read from byte 17 onward.
  EXPECT_EQ(frame->rgba, expected_rgba(wide, 4, 2, 17));
}

TEST_F(FrameRead, ExactRatioScalesBeforeConverting) {
  open(1920, 1080);
  const auto buf = bgrx_buffer(1920, 1080, 1920 * 4);
  // Four identical buffers, one for each read below.
  queue({bytes(buf), bytes(buf), bytes(buf), bytes(buf)});

  // 1920x1080 to 640x360 is an exact ratio of 3 in both directions.
  auto small = read_frame_scaled(capture_, 640, 360);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 640u);
  EXPECT_EQ(small->height, 360u);
  // The reference shrinks the BGRX bytes first with try_resize_fast and converts afterwards, so
  // exact equality holds only if the read works in that same order.
  auto reference = try_resize_fast(buf, 1920, 1080, 4, 640, 360);
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(small->rgba, expected_rgba(*reference, 640, 360, 640 * 4));

  // 640x480 is 3 across but 2.25 down, so there is no common ratio and the frame stays at
  // 1920x1080.
  auto no_ratio = read_frame_scaled(capture_, 640, 480);
  ASSERT_TRUE(no_ratio.has_value());
  EXPECT_EQ(no_ratio->width, 1920u);
  EXPECT_EQ(no_ratio->height, 1080u);

  // The capture's own size is ratio 1 and must give the same bytes as a full read.
  auto same = read_frame_scaled(capture_, 1920, 1080);
  auto full = read_frame_full(capture_);
  ASSERT_TRUE(same.has_value() && full.has_value());
  EXPECT_EQ(same->rgba, full->rgba);
  EXPECT_EQ(full->rgba, expected_rgba(buf, 1920, 1080, 1920 * 4));
  EXPECT_EQ(no_ratio->rgba, full->rgba);
}

TEST_F(FrameRead, AlphaIsOpaqueAndWorkersDoNotMatter) {
  open(33, 17);
  auto buf = bgrx_buffer(33, 17, 33 * 4);
  // Puts varied values into every fourth byte, the X channel, so that any leak of it into the
  // output alpha would show.
  for (std::size_t i = 3; i < buf.size(); i += 4) buf[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> results[2];
  // Compares one worker with three. At 33x17, both sides are odd.
  const unsigned workers[2] = {1, 3};
  for (int k = 0; k < 2; ++k) {
    pool::ScopedWorkers scoped(workers[k]);
    queue({bytes(buf)});
    auto frame = read_frame_full(capture_);
    ASSERT_TRUE(frame.has_value());
    results[k] = frame->rgba;
  }
  EXPECT_EQ(results[0], results[1]);
  // Matching the reference also means every alpha byte is 255.
  EXPECT_EQ(results[0], expected_rgba(buf, 33, 17, 33 * 4));
}

TEST_F(FrameRead, ZeroSizedCaptureIsALayoutError) {
  open(4, 2);
  queue({bytes(bgrx_buffer(4, 2, 16))});
  // Width is set to zero after opening, so the 32-byte buffer matches no layout.
  capture_.width = 0;
  auto frame = read_frame_full(capture_);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "unexpected camera buffer layout: 0x2, buffer=32 bytes");

  // A row length that would wrap around in 32 bits must not let a short buffer through.
  queue({bytes(bgrx_buffer(4, 2, 16))});
  // 0x40000000*4 is 2^32, which is 0 in 32-bit arithmetic. The buffer is rejected only if the row
  // length is worked out without that wrap.
  capture_.width = 0x40000000;
  frame = read_frame_full(capture_);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "unexpected camera buffer layout: 1073741824x2, buffer=32 bytes");
}

}  // namespace
}  // namespace quorrel
