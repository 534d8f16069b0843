#pragma once
#include <cstdint>
#include <span>

#include "quorrel/framework/config.hpp"
#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

// Decodes a PNG into RGBA, whatever its colour type and depth.
Result<Icon> decode_png_icon(std::span<const std::uint8_t> png);

}  // namespace quorrel::framework
