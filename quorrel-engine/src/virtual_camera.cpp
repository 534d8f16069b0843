#include "quorrel/engine/virtual_camera.hpp"

#include <algorithm>
#include <utility>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/engine_host.hpp"

namespace quorrel {

void rgba_rows_to_bgr(std::span<const uint8_t> rgba, std::span<uint8_t> bgr) {
  constexpr std::size_t in_row = VirtualCamera::kInputRowBytes, out_row = VirtualCamera::kRowBytes;
  const std::size_t in_rows = (rgba.size() + in_row - 1) / in_row;
  const std::size_t out_rows = bgr.size() / out_row;
  const std::size_t rows = std::min(in_rows, out_rows);
  pool::parallel_for_ranges(rows, rows * VirtualCamera::kWidth, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t in_len = std::min(in_row, rgba.size() - r * in_row);
      const uint8_t* src = rgba.data() + r * in_row;
      uint8_t* dst = bgr.data() + r * out_row;
      const std::size_t pixels = std::min(out_row / 3, in_len / 4);
      for (std::size_t i = 0; i < pixels; ++i) {
        dst[3 * i] = src[4 * i + 2];
        dst[3 * i + 1] = src[4 * i + 1];
        dst[3 * i + 2] = src[4 * i];
      }
    }
  });
}

Result<VirtualCamera> VirtualCamera::create(const std::filesystem::path& library_file) {
  auto library = LoadedLibrary::load(library_file);
  if (!library) return fail(std::move(library.error()));
  auto create_camera = library->function<vcam_abi::CreateCamera>(vcam_abi::kCreateCamera);
  if (!create_camera) return fail(std::move(create_camera.error()));  // unloads on the way out
  void* camera = (*create_camera)(static_cast<int32_t>(kWidth), static_cast<int32_t>(kHeight), kFps);
  if (camera == nullptr)
    return fail("Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)");
  return VirtualCamera(std::vector<uint8_t>(kBufferBytes, 0), camera, std::move(*library));
}

VirtualCamera::VirtualCamera(VirtualCamera&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      camera_(std::exchange(other.camera_, nullptr)),
      library_(std::move(other.library_)) {}

VirtualCamera& VirtualCamera::operator=(VirtualCamera&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    camera_ = std::exchange(other.camera_, nullptr);
    library_ = std::move(other.library_);
  }
  return *this;
}

VirtualCamera::~VirtualCamera() { release(); }

void VirtualCamera::release() {
  if (camera_ != nullptr) {
    if (auto delete_camera = library_.function<vcam_abi::DeleteCamera>(vcam_abi::kDeleteCamera))
      (*delete_camera)(camera_);
    camera_ = nullptr;
  }
  library_.unload();
  buffer_ = {};
}

void VirtualCamera::send_frame(std::span<const uint8_t> rgba) {
  if (camera_ == nullptr) return;
  rgba_rows_to_bgr(rgba, buffer_);
  // Looked up anew for every frame; the lookup costs far less than the conversion.
  auto send = library_.function<vcam_abi::SendFrame>(vcam_abi::kSendFrame);
  if (!send) return;
  (*send)(camera_, buffer_.data());
}

bool VirtualCamera::is_connected() const {
  if (camera_ == nullptr) return false;
  auto connected = library_.function<vcam_abi::IsConnected>(vcam_abi::kIsConnected);
  if (!connected) return false;
  return (*connected)(camera_) != 0;
}

std::filesystem::path vcam_library_path(const EngineHost& host) {
  const std::string_view name = vcam_library_file_name();
  const auto dev = development_library_dir();
  return host.resolve_resource(name, dev ? *dev / name : std::filesystem::path{});
}

}  // namespace quorrel
