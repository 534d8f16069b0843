/*
 * Tests for the engine's frame outputs: training pictures with their three-second pace and
 * three-thousand-entry cap, the sharing offer's conditions, how the output and mask view are split
 * between the virtual camera and the preview, and the debug dump. The TrainingImages fixture keeps
 * one FakeHost, one snapshot with training collection on and one OutputPacing across calls, so
 * each save sees the timing of the saves before it. Time moves only through advance() on the
 * host's manual clock, and save() reads that clock's current instant.
 */
#include "quorrel/engine/frame_outputs.hpp"

#include <gtest/gtest.h>

#include "vcam_control.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include "frame_pipeline_support.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::LogCapture;

// Counts files and folders alike, without recursing; a missing folder makes the iterator throw
// rather than return 0.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class TrainingImages : public ::testing::Test {
 protected:
  TrainingImages() { snapshot.collectTraining = true; }

  // The pace is measured against the host's manual clock, read anew on each call.
  bool save() { return save_training_image(pacing, host, snapshot, small, host.clock().now()); }
  void advance(Clock::Duration d) { host.manual_clock().advance(d); }
  std::filesystem::path folder() const { return host.root() / "data" / "training"; }

  FakeHost host;
  AppState snapshot;
  OutputPacing pacing;
  Frame small = testing::solid_frame(640, 360, 10, 120, 240);
};

TEST_F(TrainingImages, OneJpegEveryThreeWholeSecondsNamedByTheWallClock) {
  ASSERT_TRUE(save());
  // The FakeHost's wall clock starts at 1'700'000'000'123 ms, so the first picture is named by
  // that millisecond count.
  const auto file = folder() / "1700000000123.jpg";
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto bytes = testing::read_file(file);
  const auto decoded = decode_image({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, ImageKind::Jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 360u);
  EXPECT_NEAR(decoded->rgba[1], 120, 3);

  // 100 + 100 + 2799 = 2999 ms after the first save, so each attempt is still too early; one more
  // millisecond reaches exactly 3 s, which is allowed.
  for (const auto step : {100ms, 100ms, 2799ms}) {  // 2.999 s after the last save
    advance(step);
    EXPECT_FALSE(save());
  }
  advance(1ms);
  EXPECT_TRUE(save());
  EXPECT_EQ(entries(folder()), 2u);
}

TEST_F(TrainingImages, NothingWhenOffOrWithoutADataFolder) {
  snapshot.collectTraining = false;
  EXPECT_FALSE(save());
  EXPECT_FALSE(std::filesystem::exists(folder()));

  // A host with neither a data nor a logs folder, so there is no training folder to write into.
  struct NoData : FakeHost {
    FixedAppPaths none{std::nullopt, std::nullopt};
    const AppPaths& paths() const override { return none; }
  } bare;
  snapshot.collectTraining = true;
  EXPECT_FALSE(save_training_image(pacing, bare, snapshot, small, bare.clock().now()));
}

TEST_F(TrainingImages, AtMostThreeThousandEntriesAndResumesWhenSomeAreGone) {
  std::filesystem::create_directories(folder());
  // 3000 empty files fill the folder up to the cap: the save is refused without writing anything
  // or logging.
  for (int i = 0; i < 3000; ++i) testing::write_file(folder() / ("x" + std::to_string(i)), "");
  LogCapture log;
  EXPECT_FALSE(save());
  EXPECT_EQ(entries(folder()), 3000u);
  EXPECT_TRUE(log.lines().empty());

  std::filesystem::remove(folder() / "x0");
  // 1 s here and 2 s below make 3 s since the refused attempt; with x0 gone, the folder holds 2999
  // entries and takes one more.
  advance(1s);
  EXPECT_FALSE(save());  // the failed attempt above still sets the pace
  advance(2s);
  EXPECT_TRUE(save());
  EXPECT_EQ(entries(folder()), 3000u);
}

#if defined(__linux__)
// The training folder on a file system of its own, 64 KiB in size, which a filler file can
// fill to the last byte: pictures can then be created but not written.
class SmallDisk {
 public:
  // Mounting needs privileges; mounted_ records whether it worked, so the destructor only detaches
  // a mount that exists and the test can skip otherwise.
  explicit SmallDisk(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Appends 4 KiB blocks until a write or flush fails, at which point the 64 KiB file system is
  // full; the filler counts as one folder entry.
  void fill() {
    std::ofstream out(folder_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  void make_room() { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

TEST_F(TrainingImages, AFullDiskLeavesNoPictureAndIsLoggedOncePerRunOfFailures) {
  SmallDisk disk(folder());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs privileges";
  const std::string failed = "Trainingsbild konnte nicht gespeichert werden: " + folder().string();
  LogCapture log;
  disk.fill();
  // Three failures 3 s apart form one run and log a single line; after the success below, the next
  // failure starts a new run and logs again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(save());
    EXPECT_EQ(entries(folder()), 1u) << "the filler alone";
    advance(3s);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{failed});

  disk.make_room();
  EXPECT_TRUE(save());
  EXPECT_EQ(entries(folder()), 1u);
  advance(3s);
  disk.fill();
  EXPECT_FALSE(save());
  EXPECT_EQ(entries(folder()), 2u) << "the saved picture and the filler";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{failed, failed}));
}
#endif

TEST(SharingOffer, OnlyWithConsentTwoAndAnIdAtMostEveryThreeSeconds) {
  FakeHost host;
  const Frame small = testing::solid_frame(640, 360, 1, 2, 3);
  struct Case {
    bool share;
    uint32_t consent;
    std::optional<std::string> id;
    bool offered;
  };
  // Only the first case has sharing on, consent 2 and an id; each case gets a fresh pacing, so no
  // earlier offer delays it.
  for (const auto& c : {Case{true, 2, "0123456789abcdef0123456789abcdef", true}, Case{true, 1, "abc", false},
                        Case{true, 2, std::nullopt, false}, Case{false, 2, "abc", false}}) {
    AppState snapshot;
    snapshot.shareTraining = c.share;
    snapshot.shareConsent = c.consent;
    snapshot.installId = c.id;
    OutputPacing pacing;
    host.offers.clear();
    EXPECT_EQ(offer_for_sharing(pacing, host, snapshot, small, host.clock().now()), c.offered);
    EXPECT_EQ(host.offers.size(), c.offered ? 1u : 0u);
  }

  AppState snapshot;
  snapshot.shareTraining = true;
  snapshot.shareConsent = 2;
  snapshot.installId = "id";
  OutputPacing pacing;
  host.offers.clear();
  const auto t0 = host.clock().now();
  EXPECT_TRUE(offer_for_sharing(pacing, host, snapshot, small, t0));
  // With one shared pacing: 2999 ms after an offer is refused, and 3 s is accepted.
  EXPECT_FALSE(offer_for_sharing(pacing, host, snapshot, small, t0 + 2999ms));
  EXPECT_TRUE(offer_for_sharing(pacing, host, snapshot, small, t0 + 3s));
  ASSERT_EQ(host.offers.size(), 2u);
  EXPECT_EQ(host.offers[0].install_id, "id");
  EXPECT_EQ(host.offers[0].width, 640u);
  EXPECT_EQ(host.offers[0].rgba, small.rgba);
}

TEST(FrameOutputs, CompositeToTheVirtualCameraMaskViewToThePreview) {
  testing::ScopedVcamControl own_control;  // the stand-in's one camera is not shared with other tests
  auto vcam = VirtualCamera::create(QUORREL_VCAM_LIBRARY);
  ASSERT_TRUE(vcam) << vcam.error();
  PreviewShared preview;

  Frame output = testing::solid_frame(1280, 720, 10, 20, 30);
  Frame mask_view = testing::solid_frame(1280, 720, 255, 0, 0);
  // The first flag sends to the virtual camera and the second keeps the preview; the mask view,
  // when present, goes to the preview instead of the output.
  send_frame_outputs(&*vcam, true, preview, true, output, mask_view);
  // The camera buffer is BGR, so byte 0 carries the output's blue 30 and byte 2 its red 10.
  EXPECT_EQ(vcam->buffer()[0], 30);
  EXPECT_EQ(vcam->buffer()[2], 10);
  {
    std::lock_guard lock(preview.frame_mutex);
    EXPECT_EQ(preview.frame_slot.seq, 1u);
    ASSERT_TRUE(preview.frame_slot.frame);
    EXPECT_EQ(preview.frame_slot.frame->rgba[0], 255);
  }

  // Without a mask view the preview gets the output; without the preview nothing is stored.
  send_frame_outputs(&*vcam, false, preview, true, testing::solid_frame(640, 360, 5, 5, 5), std::nullopt);
  // No camera and the preview off: neither the preview slot nor its sequence number changes.
  send_frame_outputs(nullptr, true, preview, false, testing::solid_frame(1280, 720, 9, 9, 9), std::nullopt);
  std::lock_guard lock(preview.frame_mutex);
  EXPECT_EQ(preview.frame_slot.seq, 2u);
  EXPECT_EQ(preview.frame_slot.frame->width, 640u);
  EXPECT_EQ(vcam->buffer()[0], 30);  // not sent while frames do not go to the virtual camera
}

TEST(UnifiedDump, FourPicturesAndOneLogLine) {
  testing::TempDir dir;
  const auto folder = dir.path() / "logs" / "dump-1700000000";
  const Frame prepared = testing::solid_frame(1280, 720, 1, 2, 3);
  const Frame small = testing::solid_frame(640, 360, 1, 2, 3);
  LogCapture log;
  // The two byte vectors hold one byte per pixel, at the small and at the prepared size.
  write_unified_dump(folder, prepared, small, std::vector<uint8_t>(640 * 360, 9), std::vector<uint8_t>(1280 * 720, 7));
  for (const char* name : {"frame.png", "small.png", "unified.png", "alpha_final.png"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_EQ(entries(folder), 4u);
  // The log line names the dump folder.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Debug-Bilder gespeichert: " + folder.string()});
}

}  // namespace
}  // namespace quorrel
