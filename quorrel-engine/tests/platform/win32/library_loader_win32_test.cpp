// The Windows loader with the stand-in virtual-camera DLL: exports, the system's texts for
// failures, folders whose names are not ASCII, and the one camera across processes.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorrel/engine/library_loader.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/testing/run_program_win32.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

const fs::path kLibrary = QUORREL_VCAM_LIBRARY;
const fs::path kVariants = QUORREL_VCAM_VARIANTS_DIR;
const fs::path kTry = QUORREL_VCAM_TRY;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Runs vcam-try on `library` and gives its exit status.
DWORD run_vcam_try(const fs::path& library) {
  return testing::run_program(L"\"" + kTry.wstring() + L"\" \"" + library.wstring() + L"\"");
}

TEST(WindowsLoader, FindsTheFourExportsOfTheDll) {
  ASSERT_EQ(vcam_library_file_name(), "quorrel_vcam.dll");
  auto library = LoadedLibrary::load(kLibrary);
  ASSERT_TRUE(library) << library.error().text;
  for (const char* name : {vcam_abi::kCreateCamera, vcam_abi::kSendFrame, vcam_abi::kIsConnected,
                           vcam_abi::kDeleteCamera}) {
    EXPECT_TRUE(library->symbol(name)) << name;
  }
}

// The texts are the loader's own; the system's message for the failure is the cause.
TEST(WindowsLoader, FailuresCarryTheSystemsTextAsTheirCause) {
  auto missing = LoadedLibrary::load(kLibrary.parent_path() / "no_such_library.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "LoadLibraryExW failed");
  ASSERT_TRUE(missing.error().cause);
  EXPECT_FALSE(missing.error().cause->empty());
  EXPECT_NE(missing.error().cause->back(), '\n');
  auto camera = VirtualCamera::create(kLibrary.parent_path() / "no_such_library.dll");
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "LoadLibraryExW failed");

  auto relative = LoadedLibrary::load("quorrel_vcam.dll");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, "LoadLibraryExW failed");
  EXPECT_EQ(relative.error().cause, "not an absolute path: \"quorrel_vcam.dll\"");
  // A drive-relative name is not absolute on Windows either.
  EXPECT_FALSE(LoadedLibrary::load("\\quorrel_vcam.dll"));

  auto variant = LoadedLibrary::load(kVariants / "quorrel_vcam_without_qrSendFrame.dll");
  ASSERT_TRUE(variant) << variant.error().text;
  EXPECT_TRUE(variant->symbol("qrCreateCamera"));
  auto lookup = variant->symbol("qrSendFrame");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().text, "GetProcAddress failed");
  ASSERT_TRUE(lookup.error().cause);
  EXPECT_FALSE(lookup.error().cause->empty());
  auto no_create = VirtualCamera::create(kVariants / "quorrel_vcam_without_qrCreateCamera.dll");
  ASSERT_FALSE(no_create);
  EXPECT_EQ(no_create.error(), "GetProcAddress failed");
}

TEST(WindowsLoader, RefusesRelativeNamesInAnyScript) {
  const fs::path name(u8"Kamera-日本/quorrel_vcam.dll");
  auto relative = LoadedLibrary::load(name);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, "LoadLibraryExW failed");
  EXPECT_EQ(relative.error().cause, "not an absolute path: \"" + utf8(name) + "\"");
}

// The program's resource folder may sit below a user folder with any name.
TEST(WindowsLoader, VirtualCameraFromAFolderWithANonAsciiName) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / fs::path(u8"Grüße-Kamera-日本");
  fs::create_directories(folder);
  const fs::path library = folder / "quorrel_vcam.dll";
  fs::copy_file(kLibrary, library);
  SetEnvironmentVariableW(L"QUORREL_VCAM_CONTROL", nullptr);  // the control folder beside the DLL

  {
    auto camera = VirtualCamera::create(library);
    ASSERT_TRUE(camera) << camera.error();
    camera->send_frame(std::vector<uint8_t>(VirtualCamera::kWidth * VirtualCamera::kHeight * 4, 7));
    EXPECT_EQ(testing::read_file(folder / "quorrel_vcam-control" / "frames"), "1\n");
    EXPECT_FALSE(camera->is_connected());
    testing::write_file(folder / "quorrel_vcam-control" / "connected", "1");
    EXPECT_TRUE(camera->is_connected());

    // One camera at a time: a second one in this process and one in another are refused.
    auto second = VirtualCamera::create(library);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)");
    EXPECT_EQ(run_vcam_try(library), 1u);
  }
  // Dropping the camera gives it up.
  EXPECT_EQ(run_vcam_try(library), 0u);
}

}  // namespace
}  // namespace quorrel

#endif  // _WIN32
