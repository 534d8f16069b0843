#include "quorrel/engine/virtual_camera.hpp"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/testing/temp_dir.hpp"

// environ is handed to posix_spawn, so the child sees the QUORREL_VCAM_CONTROL folder set by the
// fixture.
extern char** environ;

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// create() gives this text when another camera already exists, whether in this process or in
// another.
constexpr const char* kSecondInstance =
    "Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)";

fs::path vcam_library() { return QUORREL_VCAM_LIBRARY; }
fs::path vcam_without(const std::string& export_name) {
  // vcam_without("qrSendFrame"), for example, names quorrel_vcam_without_qrSendFrame.so in the
  // variants folder.
  return fs::path(QUORREL_VCAM_VARIANTS_DIR) / ("quorrel_vcam_without_" + export_name + ".so");
}

// Whether the dynamic linker still has the library loaded in this process.
bool loaded(const fs::path& library) {
  // RTLD_NOLOAD returns a handle only for a library that is already loaded, and it loads nothing
  // itself. The handle still raises the reference count, so it is closed at once.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

std::string control(const TempDir& dir, const char* name) { return read_file(dir.path() / name); }

// ---------------------------------------------------------------------------------------
// The conversion.

TEST(RgbaRowsToBgr, PixelsBecomeBlueGreenRedRowsTopToBottom) {
  // Each input row is 1280 × 4 = 5120 bytes and each output row 1280 × 3 = 3840, which are the
  // strides used below.
  std::vector<uint8_t> rgba(VirtualCamera::kInputRowBytes * VirtualCamera::kHeight);
  // The i / 5120 term shifts the pattern from row to row, so a row written in the wrong place
  // would show.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 5120);
  rgba[0] = 10, rgba[1] = 20, rgba[2] = 30, rgba[3] = 255;
  std::vector<uint8_t> bgr(VirtualCamera::kBufferBytes);
  // Pools of one and three workers must give the same picture.
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    std::fill(bgr.begin(), bgr.end(), uint8_t{0});
    rgba_rows_to_bgr(rgba, bgr);
    EXPECT_EQ(bgr[0], 30);
    EXPECT_EQ(bgr[1], 20);
    EXPECT_EQ(bgr[2], 10);
    for (std::size_t row : {std::size_t{1}, std::size_t{359}, std::size_t{719}}) {
      for (std::size_t x : {std::size_t{0}, std::size_t{640}, std::size_t{1279}}) {
        const uint8_t* in = &rgba[row * 5120 + x * 4];
        const uint8_t* out = &bgr[row * 3840 + x * 3];
        EXPECT_EQ(out[0], in[2]) << row << "," << x;
        EXPECT_EQ(out[1], in[1]) << row << "," << x;
        EXPECT_EQ(out[2], in[0]) << row << "," << x;
      }
    }
  }
}

TEST(RgbaRowsToBgr, BothKernelsAgreeWithThePlainDefinitionAtEveryLength) {
  // Past 192 pixels: three of the widest kernel's 64-pixel blocks with every tail after them.
  constexpr std::size_t kMost = 200;
  std::vector<uint8_t> rgba(4 * (kMost + 1) + 3);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + 11);
  for (std::size_t pixels = 0; pixels <= kMost; ++pixels) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{3}}) {  // a stray part of a pixel is no pixel
      std::vector<uint8_t> expected(3 * (kMost + 1), 0xCD);
      for (std::size_t i = 0; i < pixels; ++i) {
        expected[3 * i] = rgba[4 * i + 2];
        expected[3 * i + 1] = rgba[4 * i + 1];
        expected[3 * i + 2] = rgba[4 * i];
      }
      for (bool simd : {true, false}) {
        std::vector<uint8_t> bgr(3 * (kMost + 1), 0xCD);
        // The output span is two bytes longer than the pixels need, and those two bytes must keep
        // 0xCD. This shows only whole pixels are written, even with three stray input bytes.
        rgba_pixels_to_bgr(std::span(rgba).first(4 * pixels + extra), std::span(bgr).first(3 * pixels + 2), simd);
        EXPECT_EQ(bgr, expected) << pixels << " pixels, simd " << simd;
      }
    }
  }
}

TEST(RgbaRowsToBgr, AShortOrLongInputTouchesOnlyTheRowsItCovers) {
  struct Case {
    std::size_t input_bytes;
    std::size_t rows_changed;         // whole rows converted
    std::size_t partial_row_pixels;   // pixels of the next row converted
  };
  const Case cases[] = {
      {640 * 360 * 4, 180, 0},                 // a 640×360 picture: the first 180 rows
      {5120 * 2 + 4 * 3 + 2, 2, 3},            // two rows, three pixels and a stray half pixel
      {0, 0, 0},
      {5120 * 720 + 5120 * 3, 720, 0},         // surplus ignored
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rgba(c.input_bytes, 0x11);
    std::vector<uint8_t> bgr(VirtualCamera::kBufferBytes, 0xAB);  // the previous picture
    rgba_rows_to_bgr(rgba, bgr);
    const auto changed = static_cast<std::ptrdiff_t>(c.rows_changed * 3840 + c.partial_row_pixels * 3);
    const auto first_old = std::find_if(bgr.begin(), bgr.end(), [](uint8_t b) { return b != 0x11; });
    // The second case converts 2 × 3840 + 3 × 3 = 7689 bytes to 0x11, and every later byte must
    // keep 0xAB.
    EXPECT_EQ(first_old - bgr.begin(), changed) << "input " << c.input_bytes;
    EXPECT_TRUE(std::all_of(first_old, bgr.end(), [](uint8_t b) { return b == 0xAB; })) << "input " << c.input_bytes;
  }
}

// ---------------------------------------------------------------------------------------
// The client over the stand-in library.

class VirtualCameraTest : public ::testing::Test {
 protected:
  // The variable is set before each test creates a camera and unset afterwards, so the library's
  // control files land in this test's temporary folder.
  void SetUp() override { ::setenv("QUORREL_VCAM_CONTROL", control_dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORREL_VCAM_CONTROL"); }

  TempDir control_dir_;
};

TEST_F(VirtualCameraTest, FramesReachTheLibraryConverted) {
  auto camera = VirtualCamera::create(vcam_library());
  ASSERT_TRUE(camera.has_value()) << camera.error();
  EXPECT_TRUE(std::all_of(camera->buffer().begin(), camera->buffer().end(), [](uint8_t b) { return b == 0; }));
  // The buffer holds 1280 × 720 × 3 bytes and starts zeroed, and the frames file starts at 0.
  EXPECT_EQ(camera->buffer().size(), 2'764'800u);
  EXPECT_EQ(control(control_dir_, "frames"), "0\n");

  std::vector<uint8_t> rgba(VirtualCamera::kInputRowBytes * VirtualCamera::kHeight);
  for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
    rgba[4 * p] = static_cast<uint8_t>(p);
    // Red follows the pixel number, green the row and blue three times the pixel number, each
    // taken modulo 256.
    rgba[4 * p + 1] = static_cast<uint8_t>(p / 1280);
    rgba[4 * p + 2] = static_cast<uint8_t>(p * 3);
    rgba[4 * p + 3] = 255;
  }
  camera->send_frame(rgba);
  // An empty snapshot file placed before the second send makes the library write that frame to
  // last-frame.ppm.
  write_file(control_dir_.path() / "snapshot", "");
  camera->send_frame(rgba);
  EXPECT_EQ(control(control_dir_, "frames"), "2\n");

  // The library's snapshot is red, green, blue again: the input without its fourth byte.
  const std::string ppm = control(control_dir_, "last-frame.ppm");
  const std::string header = "P6\n1280 720\n255\n";
  ASSERT_EQ(ppm.size(), header.size() + 2'764'800u);
  EXPECT_EQ(ppm.substr(0, header.size()), header);
  // Every 997th pixel is sampled, and the PPM's bytes are red, green, blue, so they must equal the
  // input's first three bytes.
  for (std::size_t p = 0; p < rgba.size() / 4; p += 997) {
    for (std::size_t c = 0; c < 3; ++c)
      ASSERT_EQ(static_cast<uint8_t>(ppm[header.size() + 3 * p + c]), rgba[4 * p + c]) << p;
  }
}

TEST_F(VirtualCameraTest, RowsConvertedOneByOneMakeTheSamePicture) {
  auto camera = VirtualCamera::create(vcam_library());
  ASSERT_TRUE(camera.has_value()) << camera.error();
  std::vector<uint8_t> rgba(VirtualCamera::kInputRowBytes * VirtualCamera::kHeight);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 5120);
  camera->send_frame(rgba);
  const std::vector<uint8_t> whole(camera->buffer().begin(), camera->buffer().end());

  // A different frame is sent first, so the row conversions below have to rebuild the buffer
  // rather than find it already right.
  std::vector<uint8_t> other(rgba.size(), 1);
  camera->send_frame(other);
  // Rows go bottom to top to show order does not matter, and y-- > 0 stops after row 0 without the
  // unsigned y wrapping below zero.
  for (std::size_t y = VirtualCamera::kHeight; y-- > 0;) {
    camera->convert_row(y, rgba.data() + y * VirtualCamera::kInputRowBytes);
  }
  camera->convert_row(VirtualCamera::kHeight, rgba.data());  // past the last row: ignored
  camera->send_converted();
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), camera->buffer().begin()));
  // There are three sends: the two send_frame calls and send_converted.
  EXPECT_EQ(control(control_dir_, "frames"), "3\n");
}

TEST_F(VirtualCameraTest, ConnectedFollowsTheLibrary) {
  auto camera = VirtualCamera::create(vcam_library());
  ASSERT_TRUE(camera.has_value()) << camera.error();
  EXPECT_FALSE(camera->is_connected());
  write_file(control_dir_.path() / "connected", "1\n");
  EXPECT_TRUE(camera->is_connected());
  write_file(control_dir_.path() / "connected", "0\n");
  EXPECT_FALSE(camera->is_connected());
}

TEST_F(VirtualCameraTest, ASecondCameraIsRefusedUntilTheFirstIsDeletedOnce) {
  auto first = VirtualCamera::create(vcam_library());
  ASSERT_TRUE(first.has_value()) << first.error();
  {
    auto second = VirtualCamera::create(vcam_library());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kSecondInstance);
  }
  {
    // The moved-from handle deletes nothing: the camera lives on in the new one.
    VirtualCamera moved = std::move(*first);
    // Replacing first destroys the moved-from camera, and the refusal below shows it deleted
    // nothing.
    first = fail("moved");
    auto refused = VirtualCamera::create(vcam_library());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kSecondInstance);
    moved.send_frame(std::vector<uint8_t>(16, 1));
    EXPECT_EQ(control(control_dir_, "frames"), "1\n");
  }
  // Deleted with the last handle; the library is unloaded and a new camera can be made.
  EXPECT_FALSE(loaded(vcam_library()));
  auto again = VirtualCamera::create(vcam_library());
  EXPECT_TRUE(again.has_value()) << again.error();
}

// Runs the stand-in's try tool: `hold` keeps its camera until the returned pipe is closed.
struct SecondProgram {
  pid_t pid = -1;
  int to_child = -1;
  std::string first_line;

  int wait() {
    // Closing the child's stdin lets a holding child give up its camera and exit. The status is
    // then its exit code, or -1 if it did not exit normally.
    if (to_child >= 0) ::close(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

SecondProgram run_second_program(bool hold) {
  int in[2], out[2];
  // in carries this process's writes to the child's stdin, and out carries the child's stdout
  // back.
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child closes the parent's ends of both pipes, so it sees end of input once this process
  // closes to_child.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string tool = QUORREL_VCAM_TRY, library = vcam_library().string(), hold_arg = "hold";
  std::vector<char*> argv{tool.data(), library.data()};
  if (hold) argv.push_back(hold_arg.data());
  argv.push_back(nullptr);
  SecondProgram program;
  EXPECT_EQ(::posix_spawn(&program.pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  program.to_child = in[1];
  // Reading the first line waits until the child reports how its own create went, so the test does
  // not race it.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') program.first_line += c;
  ::close(out[0]);
  return program;
}

TEST_F(VirtualCameraTest, OneCameraAcrossProcesses) {
  {
    // Another instance holds the camera: creation here gives the German text.
    SecondProgram other = run_second_program(/*hold=*/true);
    ASSERT_EQ(other.first_line, "camera created");
    auto refused = VirtualCamera::create(vcam_library());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kSecondInstance);
    EXPECT_FALSE(loaded(vcam_library()));  // unloaded after the refusal
    // Once its hold is released the other program exits with 0.
    EXPECT_EQ(other.wait(), 0);
  }
  auto camera = VirtualCamera::create(vcam_library());
  ASSERT_TRUE(camera.has_value()) << camera.error();
  // And the other way round.
  SecondProgram other = run_second_program(/*hold=*/false);
  EXPECT_EQ(other.first_line, "no camera");
  // The try tool exits with 1 and "no camera" while this process holds the camera.
  EXPECT_EQ(other.wait(), 1);
}

// Without qrDeleteCamera the library's camera cannot be deleted, so it is left behind on
// purpose; the leak check of the address-sanitizer build knows this function by name.
[[gnu::noinline]] void create_camera_that_cannot_be_deleted(const fs::path& library) {
  auto camera = VirtualCamera::create(library);
  // Creation works without the delete export, and the library is still loaded while the camera
  // lives.
  ASSERT_TRUE(camera.has_value()) << camera.error();
  EXPECT_TRUE(loaded(library));
}

TEST_F(VirtualCameraTest, LibrariesWithoutAnExport) {
  {
    const fs::path library = vcam_without("qrCreateCamera");
    auto camera = VirtualCamera::create(library);
    ASSERT_FALSE(camera.has_value());
    // A missing create export fails with the lookup text, and the library is unloaded again.
    EXPECT_EQ(camera.error(), "GetProcAddress failed");
    EXPECT_FALSE(loaded(library));
  }
  {
    auto camera = VirtualCamera::create(vcam_without("qrSendFrame"));
    ASSERT_TRUE(camera.has_value()) << camera.error();
    camera->send_frame(std::vector<uint8_t>(5120, 9));  // converted, then skipped silently
    EXPECT_EQ(camera->buffer()[0], 9);
    EXPECT_EQ(control(control_dir_, "frames"), "0\n");
  }
  {
    write_file(control_dir_.path() / "connected", "1\n");
    auto camera = VirtualCamera::create(vcam_without("qrIsConnected"));
    ASSERT_TRUE(camera.has_value()) << camera.error();
    // Without the connected export the camera reports not connected, even though the control file
    // says 1.
    EXPECT_FALSE(camera->is_connected());
  }
  {
    const fs::path library = vcam_without("qrDeleteCamera");
    create_camera_that_cannot_be_deleted(library);
    EXPECT_FALSE(loaded(library));  // unloaded although the camera could not be deleted
  }
}

// The shown text is the loader's own; what the system said stays beside it as the cause.
TEST_F(VirtualCameraTest, LoaderFailures) {
  struct Case {
    fs::path path;
    std::string cause_starts_with;
  };
  write_file(control_dir_.path() / "not_a_library.so", "text");
  // The cases are a missing file, a file that is not a library, a relative name and an empty path.
  // All fail with the same text and differ only in the cause.
  const Case cases[] = {
      {control_dir_.path() / "no_such_library.so", ""},
      {control_dir_.path() / "not_a_library.so", ""},
      {"quorrel_vcam.so", "not an absolute path: \"quorrel_vcam.so\""},
      {"", "not an absolute path"},
  };
  for (const Case& c : cases) {
    auto camera = VirtualCamera::create(c.path);
    ASSERT_FALSE(camera.has_value()) << c.path;
    EXPECT_EQ(camera.error(), "LoadLibraryExW failed") << c.path;
    auto library = LoadedLibrary::load(c.path);
    ASSERT_FALSE(library.has_value()) << c.path;
    EXPECT_EQ(library.error().text, "LoadLibraryExW failed");
    ASSERT_TRUE(library.error().cause.has_value()) << c.path;
    // An empty prefix accepts any cause, and the next check requires the cause to be non-empty.
    EXPECT_TRUE(library.error().cause->starts_with(c.cause_starts_with)) << *library.error().cause;
    EXPECT_FALSE(library.error().cause->empty());
  }
}

// Only the resource folder matters here.
class ResourceHost final : public EngineHost {
 public:
  explicit ResourceHost(fs::path resources) : resources_(std::move(resources)) {}
  SharedSettings& settings() override { return settings_; }
  const AppPaths& paths() const override { return paths_; }
  fs::path resolve_resource(std::string_view relative, const fs::path& fallback) const override {
    // The file counts only if it exists under the resource folder; otherwise the caller's fallback
    // is returned unchanged.
    const fs::path candidate = resources_ / relative;
    return fs::exists(candidate) ? candidate : fallback;
  }
  std::string package_version() const override { return "0.0.0"; }
  void offer_share(const std::string&, std::span<const uint8_t>, uint32_t, uint32_t) override {}
  void boost_thread_priority() override {}
  Clock& clock() override { return clock_; }

 private:
  fs::path resources_;
  SharedSettings settings_{AppState{}};
  FixedAppPaths paths_{std::nullopt, std::nullopt};
  ManualClock clock_;
};

TEST_F(VirtualCameraTest, TheLibraryComesFromTheResourceFolder) {
  // The build puts the stand-in where the program's resource folder is.
  const ResourceHost shipped(vcam_library().parent_path());
  // The resource folder holds the library, so the path is found there.
  EXPECT_EQ(vcam_library_path(shipped), vcam_library());
  EXPECT_TRUE(VirtualCamera::create(vcam_library_path(shipped)).has_value());

  // A resource folder without it: never looked for elsewhere, but in a development build's folder.
  const ResourceHost empty(control_dir_.path());
  // In a development build the fallback is that build's library folder. Otherwise the path names a
  // missing file, so create fails at loading.
  if (const auto dev = development_library_dir()) {
    EXPECT_EQ(vcam_library_path(empty), *dev / "quorrel_vcam.so");
    return;
  }
  auto missing = VirtualCamera::create(vcam_library_path(empty));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "LoadLibraryExW failed");
}

TEST(LoaderTexts, TheCauseNeverJoinsTheText) {
  struct Case {
    LoaderError error;
    const char* text;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {load_error("gone"), "LoadLibraryExW failed", "gone"},
      {load_error(std::nullopt), "LoadLibraryExW failed, but system did not report the error", std::nullopt},
      {lookup_error("absent"), "GetProcAddress failed", "absent"},
      {lookup_error(std::nullopt), "GetProcAddress failed, but system did not report the error", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text, c.text);
    EXPECT_EQ(c.error.cause, c.cause) << c.text;
  }
}

TEST(LoadedLibrary, UnloadsOnceAndLooksUpByName) {
  const fs::path library = vcam_library();
  auto loaded_library = LoadedLibrary::load(library);
  ASSERT_TRUE(loaded_library.has_value()) << loaded_library.error().text;
  EXPECT_TRUE(loaded_library->symbol(vcam_abi::kIsConnected).has_value());
  EXPECT_FALSE(loaded_library->symbol("qrNoSuchExport").has_value());
  // Moving leaves loaded_library empty, so its unload does nothing and the library stays loaded.
  LoadedLibrary moved = std::move(*loaded_library);
  loaded_library->unload();  // the moved-from handle holds nothing
  EXPECT_TRUE(loaded(library));
  moved.unload();
  EXPECT_FALSE(loaded(library));
  auto after = moved.symbol(vcam_abi::kIsConnected);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text, "GetProcAddress failed");
  // A lookup after unload fails with a cause of its own instead of touching a released handle.
  EXPECT_EQ(after.error().cause, "library not loaded");
}

}  // namespace
}  // namespace quorrel
