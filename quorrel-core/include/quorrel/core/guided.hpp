#pragma once
// Fast guided filter: brings a low-resolution mask up to the full frame's size along the
// full frame's luma. The linear coefficients that explain the mask by the luma are fitted
// and smoothed at low resolution, interpolated, and applied to the full-resolution luma.
// All arithmetic is 32-bit float.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quorrel {

// mask and guide: n × c bytes (guide = luma at the mask's size); full_guide: W × H bytes.
// Returns W × H bytes. Throws std::invalid_argument when a size is 0 or a buffer does not
// hold exactly its stated size.
std::vector<uint8_t> guided_filter(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                   uint32_t c, std::span<const uint8_t> full_guide, uint32_t W, uint32_t H);

// The same into `out`, whose buffer is reused from call to call (it must not be one of
// the inputs).
void guided_filter_into(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n, uint32_t c,
                        std::span<const uint8_t> full_guide, uint32_t W, uint32_t H, std::vector<uint8_t>& out);

// The guide's own statistics (its 9 × 9 means of I and I²), made once and shared by every
// mask filtered along the same guide, e.g. several masks of one frame. The buffers are
// kept from one guide to the next.
// Hooks into the last pass of a filter, which makes the output strip by strip on several
// threads at once (disjoint rows). An exception from a hook reaches the filter's caller;
// the output is then incomplete.
struct GuidedRowHooks {
  // Called before output rows [first, end) are made; may fill those rows of the full guide
  // (the guide buffer's rows are read only after it), e.g. to make the guide in the same pass.
  std::function<void(std::size_t first, std::size_t end)> before;
  // Called as soon as output rows [first, end) are final, so that a pass over the result can
  // take them while they are still in the cache.
  std::function<void(std::size_t first, std::size_t end)> after;
};

class GuidedGuide {
 public:
  // guide: n × c bytes; its statistics are made at once. Throws std::invalid_argument as
  // guided_filter does.
  void prepare(std::span<const uint8_t> guide, uint32_t n, uint32_t c);
  // The same, but the statistics are made by the first filter along this guide, within its
  // own pass (cheaper than a pass of their own). Unless `shared` (more than one mask is to
  // be filtered along it), they are not even kept: a later filter makes them again.
  void assign(std::span<const uint8_t> guide, uint32_t n, uint32_t c, bool shared = true);

  uint32_t width() const { return n_; }
  uint32_t height() const { return c_; }
  bool empty() const { return n_ == 0; }

 private:
  friend void guided_filter_into(std::span<const uint8_t> mask, GuidedGuide& guide,
                                 std::span<const uint8_t> full_guide, uint32_t W, uint32_t H,
                                 std::vector<uint8_t>& out, const GuidedRowHooks& hooks);
  std::vector<uint8_t> guide_;
  std::vector<float> mean_I_;
  std::vector<float> corr_I_;
  uint32_t n_ = 0;
  uint32_t c_ = 0;
  bool means_made_ = false;
  bool shared_ = true;
};

// As above along a guide given to prepare() or assign(); the mask is n × c bytes of the
// guide's size. Gives the same bytes as guided_filter with that guide. Throws
// std::invalid_argument when the guide is empty or a buffer does not hold its stated size.
void guided_filter_into(std::span<const uint8_t> mask, GuidedGuide& guide, std::span<const uint8_t> full_guide,
                        uint32_t W, uint32_t H, std::vector<uint8_t>& out);

// The same with hooks into the last pass.
void guided_filter_into(std::span<const uint8_t> mask, GuidedGuide& guide, std::span<const uint8_t> full_guide,
                        uint32_t W, uint32_t H, std::vector<uint8_t>& out, const GuidedRowHooks& hooks);

// The building blocks, exposed for tests and benchmarks.

// 9 × 9 mean with replicated edges, as a horizontal and a vertical running sum, each ÷ 9.
std::vector<float> box_mean(std::span<const float> x, uint32_t width, uint32_t height);

struct GuidedCoefficients {
  std::vector<float> a;
  std::vector<float> b;
};

// Per low-resolution pixel: a = cov(I, p) ÷ (var(I) + 0.004), b = mean(p) − a × mean(I).
GuidedCoefficients guided_coefficients(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                       uint32_t c);

// Where output index X of an axis of output length L samples an input of length N.
struct SamplePosition {
  uint32_t i0 = 0;
  uint32_t i1 = 0;
  float weight = 0.0f;
};
std::vector<SamplePosition> sample_positions(uint32_t out_len, uint32_t in_len);
SamplePosition sample_position(uint32_t index, uint32_t out_len, uint32_t in_len);

// One output row from the smoothed coefficients already interpolated along the row at the
// two input rows it falls between (top, bottom), with the vertical weight wy.
void guided_upsample_row(std::span<const float> a_top, std::span<const float> a_bottom,
                         std::span<const float> b_top, std::span<const float> b_bottom, float wy,
                         std::span<const uint8_t> full_row, std::span<uint8_t> out);

}  // namespace quorrel
