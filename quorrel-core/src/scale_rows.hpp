#pragma once
// Whole-number enlargement row by row, for callers that use each output row once right
// away (the blurred background): the rows are exactly those resize_rgba_bytes and
// resize_channels give for a k-fold enlargement, without the whole picture in memory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorrel::detail {

class RowEnlarger {
 public:
  // src holds sw × sh pixels of `channels` bytes; the result is k·sw × k·sh (k ≥ 2). The
  // horizontally enlarged rows go to `mid`, which the caller may keep between calls.
  RowEnlarger(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t k,
              std::vector<uint8_t>& mid);

  std::size_t row_bytes() const { return stride_; }
  // Output row y (below k·sh) into out, row_bytes() bytes.
  void row(std::size_t y, uint8_t* out) const;

 private:
  const uint8_t* mid_;
  std::size_t stride_;
  std::vector<uint32_t> i0_, i1_;
  std::vector<uint16_t> f_;
};

}  // namespace quorrel::detail
