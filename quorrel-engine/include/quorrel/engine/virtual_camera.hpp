#pragma once
// The engine's handle on the virtual-camera library: one 1280×720 camera at 30 frames a
// second, fed with the finished pictures converted to blue-green-red rows. Owned and used
// by the engine thread alone. Move-only: the library's camera is deleted exactly once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "quorrel/core/result.hpp"
#include "quorrel/engine/library_loader.hpp"

namespace quorrel {

class EngineHost;

// The library's exports, by name and signature.
namespace vcam_abi {
using CreateCamera = void* (*)(int32_t width, int32_t height, float fps);
using SendFrame = void (*)(void* camera, const uint8_t* bgr);
using IsConnected = uint8_t (*)(void* camera);
using DeleteCamera = void (*)(void* camera);
inline constexpr const char* kCreateCamera = "qrCreateCamera";
inline constexpr const char* kSendFrame = "qrSendFrame";
inline constexpr const char* kIsConnected = "qrIsConnected";
inline constexpr const char* kDeleteCamera = "qrDeleteCamera";
}  // namespace vcam_abi

class VirtualCamera {
 public:
  static constexpr uint32_t kWidth = 1280;
  static constexpr uint32_t kHeight = 720;
  static constexpr float kFps = 30.0f;
  static constexpr std::size_t kRowBytes = std::size_t{kWidth} * 3;          // 3840
  static constexpr std::size_t kBufferBytes = kRowBytes * kHeight;           // 2,764,800
  static constexpr std::size_t kInputRowBytes = std::size_t{kWidth} * 4;     // 5120

  // Loads the library from `library_file` (absolute) and creates the camera. Errors: the
  // loader's texts, or "Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon
  // ein zweites Mal?)" when the library gives no camera.
  static Result<VirtualCamera> create(const std::filesystem::path& library_file);

  VirtualCamera(VirtualCamera&& other) noexcept;
  VirtualCamera& operator=(VirtualCamera&& other) noexcept;
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;
  // Deletes the camera (when the library has qrDeleteCamera), then unloads the library.
  ~VirtualCamera();

  // Converts 1280×720 RGBA (read as 5120-byte rows; a short input updates only its leading
  // rows, surplus is ignored) and hands the picture over. Never fails: without
  // qrSendFrame the frame is skipped.
  void send_frame(std::span<const uint8_t> rgba);

  // The same in two steps, for a caller that has the picture's rows one by one: row y
  // (below 720) converted from 1280 RGBA pixels (from any thread, each row once), then
  // the picture handed over once every row is in.
  void convert_row(std::size_t y, const uint8_t* rgba_row);
  void send_converted();

  // True while a program uses the camera; false when the library lacks qrIsConnected.
  bool is_connected() const;

  // The picture as last handed over (blue, green, red; rows top to bottom).
  std::span<const uint8_t> buffer() const { return buffer_; }

 private:
  VirtualCamera(std::vector<uint8_t> buffer, void* camera, LoadedLibrary library)
      : buffer_(std::move(buffer)), camera_(camera), library_(std::move(library)) {}
  void release();

  std::vector<uint8_t> buffer_;
  void* camera_ = nullptr;
  LoadedLibrary library_;
};

// The pixels of one row, as many as both sides hold: red, green, blue, alpha to blue,
// green, red. `allow_simd` false keeps to the plain word kernel, which every processor runs
// (the two must agree).
void rgba_pixels_to_bgr(std::span<const uint8_t> rgba, std::span<uint8_t> bgr, bool allow_simd = true);

// RGBA rows of 5120 bytes into blue-green-red rows of 3840 bytes, in bands on the worker
// pool: as many rows as both hold, in each as many pixels as both rows hold.
void rgba_rows_to_bgr(std::span<const uint8_t> rgba, std::span<uint8_t> bgr);

// The library's path: the platform's file name in the resource folder, or in development
// builds the development "libs" folder when the resource folder lacks it. The bare file
// name when neither applies (the loader then refuses it: it loads absolute paths only).
std::filesystem::path vcam_library_path(const EngineHost& host);

}  // namespace quorrel
