#pragma once
// The preview picture as the settings page receives it: the frame's sequence number as
// eight little-endian bytes, then the picture as JPEG, at most 640 pixels wide.
#include <cstdint>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/core/result.hpp"

namespace quorrel {

inline constexpr uint32_t kPreviewMaxWidth = 640;
inline constexpr uint32_t kPreviewWidth = 640;
inline constexpr uint32_t kPreviewHeight = 360;
inline constexpr int kPreviewJpegQuality = 74;
inline constexpr std::size_t kPreviewJpegRoom = 65536;

// The eight bytes of `seq`, least significant first.
std::vector<uint8_t> preview_seq_bytes(uint64_t seq);

// Fails with "frame buffer size mismatch" when the frame holds fewer bytes than its size
// needs, and with the encoder's text when encoding fails. Wider frames are scaled to
// exactly 640 x 360 whatever their aspect ratio.
Result<std::vector<uint8_t>> encode_preview_frame(const Frame& frame, uint64_t seq, JpegEncoder& encoder);

}  // namespace quorrel
