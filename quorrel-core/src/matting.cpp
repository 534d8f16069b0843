#include "quorrel/core/matting.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
// Wider registers where the processor has them, chosen at run time (GCC and Clang).
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_MATTING_AVX2 1
#endif

#include "byte_map.hpp"
#include "kernel_math.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

constexpr float kByteScale = 0.003921569f;  // 1/255 as the network's input expects it
constexpr StreamKey kPlaceholder{0, 0, 0};

const std::array<std::string, 4> kStateInputs{"r1i", "r2i", "r3i", "r4i"};
const std::array<std::string, 6> kOutputs{"pha", "fgr", "r1o", "r2o", "r3o", "r4o"};

struct InputTables {
  std::array<float, 256> f32{};
  std::array<uint16_t, 256> f16{};
};

const InputTables& input_tables() {
  static const InputTables tables = [] {
    InputTables t;
    for (int v = 0; v < 256; ++v) {
      t.f32[v] = static_cast<float>(v) * kByteScale;
      t.f16[v] = float_to_half(t.f32[v]);
    }
    return t;
  }();
  return tables;
}

// Every 16-bit value's byte, so a half-precision matte converts by lookup.
const std::vector<uint8_t>& half_bytes() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(65536);
    for (uint32_t bits = 0; bits < 65536; ++bits) t[bits] = matte_byte(half_to_float(static_cast<uint16_t>(bits)));
    return t;
  }();
  return table;
}

#ifdef QUORREL_MATTING_AVX2

// Eight pixels a step: each pixel's 32-bit lane shifted down to the channel, converted and
// multiplied by the byte scale, as the table's entries were made (one rounding).
__attribute__((target("avx2"))) inline __m256 scaled_channel(__m256i pixels, int shift) {
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(pixels, _mm256_set1_epi32(shift)), low_byte);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(kByteScale));
}

// Answers how many pixels it did.
__attribute__((target("avx2"))) std::size_t planes_f32_avx2(const uint8_t* px, float* r, float* g, float* b,
                                                             std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
    _mm256_storeu_ps(r + x, scaled_channel(v, 0));
    _mm256_storeu_ps(g + x, scaled_channel(v, 8));
    _mm256_storeu_ps(b + x, scaled_channel(v, 16));
  }
  return x;
}

// The same into half precision, rounded to nearest even by the processor.
__attribute__((target("avx2,f16c"))) std::size_t planes_f16_f16c(const uint8_t* px, uint16_t* r, uint16_t* g,
                                                                  uint16_t* b, std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
    constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm256_cvtps_ph(scaled_channel(v, 0), kRound));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm256_cvtps_ph(scaled_channel(v, 8), kRound));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm256_cvtps_ph(scaled_channel(v, 16), kRound));
  }
  return x;
}

// Whether the processor's half conversion gives the table's value for every byte; if
// not, the table alone serves.
bool f16c_matches_table() {
  static const bool yes = [] {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("f16c")) return false;
    std::array<uint8_t, 256 * 4> px{};
    for (int v = 0; v < 256; ++v) px[4 * v] = px[4 * v + 1] = px[4 * v + 2] = static_cast<uint8_t>(v);
    std::array<uint16_t, 256> r{}, g{}, b{};
    planes_f16_f16c(px.data(), r.data(), g.data(), b.data(), 256);
    return r == input_tables().f16 && g == r && b == r;
  }();
  return yes && detail::use_avx2();
}
#endif

// The passes right before and after the network share the processor with the runtime's
// own threads, which keep spinning for a while around each run: waking the pool's workers
// then costs more than it saves for the frames the small path feeds (640 x 360 takes about
// 0.1 ms on the caller against 0.3 ms or more handed to the pool); larger frames still go
// to the pool.
std::size_t conversion_work(std::size_t pixels) { return pixels / 2; }

// One row of pixels into the three planes; the wide paths give every value the table holds.
template <class T>
void plane_row(const uint8_t* px, T* r, T* g, T* b, std::size_t n, const std::array<T, 256>& table) {
  std::size_t x = 0;
#ifdef QUORREL_MATTING_AVX2
  if constexpr (std::is_same_v<T, float>) {
    if (detail::use_avx2()) x = planes_f32_avx2(px, r, g, b, n);
  } else {
    if (f16c_matches_table()) x = planes_f16_f16c(px, r, g, b, n);
  }
#endif
  for (px += 4 * x; x < n; ++x, px += 4) {
    r[x] = table[px[0]];
    g[x] = table[px[1]];
    b[x] = table[px[2]];
  }
}

template <class T>
void fill_planes(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, const std::array<T, 256>& table,
                 std::vector<T>& planes) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  planes.resize(plane * 3);
  T* out = planes.data();
  pool::parallel_for_ranges(height, conversion_work(plane), [&](std::size_t y0, std::size_t y1) {
    const std::size_t first = y0 * width;
    T* r = out + first;
    plane_row(rgba.data() + first * 4, r, r + plane, r + 2 * plane, (y1 - y0) * width, table);
  });
}

#ifdef QUORREL_MATTING_AVX2
// The loop of float_run below on 64 values a step, with the same operations in the same
// order (no fused multiply-add: the build contracts none). Answers how far it got.
__attribute__((target("avx512f,avx512bw"))) std::size_t float_run_avx512(const float* in, uint8_t* out,
                                                                         std::size_t n) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.f);
  const __m512 scale = _mm512_set1_ps(255.f);
  const __m512 half = _mm512_set1_ps(0.5f);
  // The zero-masked forms with all lanes on: GCC 12 warns about the plain forms' undefined
  // start register.
  const __mmask16 all = 0xFFFF;
  std::size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    for (int k = 0; k < 4; ++k) {
      __m512 v = _mm512_loadu_ps(in + x + 16 * k);
      v = _mm512_maskz_max_ps(all, v, zero);  // answers its second operand for NaN
      v = _mm512_maskz_min_ps(all, v, one);
      const __m512i q = _mm512_maskz_cvttps_epi32(all, _mm512_add_ps(_mm512_mul_ps(v, scale), half));
      // Every value is 0..255 by now.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 16 * k), _mm512_maskz_cvtepi32_epi8(all, q));
    }
  }
  return x;
}
#endif

// A run of values to bytes, each exactly as `unit_to_byte` would convert it.
void float_run(const float* in, uint8_t* out, std::size_t n) {
  std::size_t x = 0;
#ifdef QUORREL_MATTING_AVX2
  if (detail::use_avx512bw()) x = float_run_avx512(in, out, n);
#endif
#if defined(__SSE2__) || defined(_M_X64)
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.f);
  const __m128 scale = _mm_set1_ps(255.f);
  const __m128 half = _mm_set1_ps(0.5f);
  for (; x + 16 <= n; x += 16) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      __m128 v = _mm_loadu_ps(in + x + 4 * k);
      v = _mm_max_ps(v, zero);  // answers its second operand for NaN, as the compare above does
      v = _mm_min_ps(v, one);
      q[k] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
    }
    const __m128i low = _mm_packs_epi32(q[0], q[1]);
    const __m128i high = _mm_packs_epi32(q[2], q[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
  }
#endif
  for (; x < n; ++x) out[x] = detail::unit_to_byte(in[x]);
}

#ifdef QUORREL_MATTING_AVX2
// Half-precision values widened to floats by the processor, 8 a step (exact, as every
// half is a float). Answers how far it got.
__attribute__((target("avx2,f16c"))) std::size_t widen_halves_f16c(const uint16_t* in, float* out, std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    _mm256_storeu_ps(out + x, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x))));
  }
  return x;
}

// Halves widened in short runs, then converted as floats are. Answers how far it got.
std::size_t half_run_wide(const uint16_t* in, uint8_t* out, std::size_t n) {
  constexpr std::size_t kChunk = 512;
  alignas(64) float wide[kChunk];
  std::size_t x = 0;
  while (x + 8 <= n) {
    const std::size_t count = widen_halves_f16c(in + x, wide, std::min(kChunk, n - x));
    float_run(wide, out + x, count);
    x += count;
  }
  return x;
}

// Whether widening and converting as floats gives the table's byte for every 16-bit value;
// if not, the table alone serves.
bool wide_halves_match_table() {
  static const bool yes = [] {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("f16c")) return false;
    std::vector<uint16_t> all(65536);
    for (uint32_t bits = 0; bits < 65536; ++bits) all[bits] = static_cast<uint16_t>(bits);
    std::vector<uint8_t> bytes(65536);
    return half_run_wide(all.data(), bytes.data(), all.size()) == all.size() && bytes == half_bytes();
  }();
  return yes && detail::use_avx2();
}
#endif

void half_run(const uint16_t* in, uint8_t* out, std::size_t n) {
  const uint8_t* table = half_bytes().data();
  std::size_t x = 0;
#ifdef QUORREL_MATTING_AVX2
  if (wide_halves_match_table()) x = half_run_wide(in, out, n);
#endif
  in += x;
  out += x;
  n -= x;
  for (std::size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

inline void byte_run(const float* in, uint8_t* out, std::size_t n) { float_run(in, out, n); }
inline void byte_run(const uint16_t* in, uint8_t* out, std::size_t n) { half_run(in, out, n); }

// Three runs of n bytes interleaved into n three-byte groups.
void interleave3_plain(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

#ifdef QUORREL_MATTING_AVX2
// For output vector `part` (bytes 16 part ..) the byte shuffle that picks channel `c`'s
// bytes into place, zero elsewhere.
constexpr std::array<std::array<int8_t, 16>, 9> interleave_masks() {
  std::array<std::array<int8_t, 16>, 9> m{};
  for (int part = 0; part < 3; ++part) {
    for (int c = 0; c < 3; ++c) {
      for (int j = 0; j < 16; ++j) {
        const int t = 16 * part + j;
        m[3 * part + c][j] = static_cast<int8_t>(t % 3 == c ? t / 3 : -128);
      }
    }
  }
  return m;
}

// Sixteen groups a step; answers how many it did.
__attribute__((target("avx2"))) std::size_t interleave3_avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                              uint8_t* out, std::size_t n) {
  alignas(16) static constexpr auto kMasks = interleave_masks();
  __m128i masks[9];
  for (int k = 0; k < 9; ++k) masks[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[k].data()));
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    for (int part = 0; part < 3; ++part) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, masks[3 * part]),
                                                  _mm_shuffle_epi8(vg, masks[3 * part + 1])),
                                     _mm_shuffle_epi8(vb, masks[3 * part + 2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * part), v);
    }
  }
  return x;
}
#endif

void interleave3(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, std::size_t n) {
  std::size_t x = 0;
#ifdef QUORREL_MATTING_AVX2
  if (detail::use_avx2()) x = interleave3_avx2(r, g, b, out, n);
#endif
  interleave3_plain(r + x, g + x, b + x, out + 3 * x, n - x);
}

// The matte's bytes and, when `fgr` is given, the foreground's (R, G, B a pixel), in one
// pass over the rows.
template <class T>
void output_bytes(std::span<const T> pha, const T* fgr, uint32_t width, uint32_t height, std::vector<uint8_t>& alpha,
                  std::vector<uint8_t>* rgb) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  alpha.resize(plane);
  if (rgb != nullptr) rgb->resize(plane * 3);
  pool::parallel_for_ranges(height, conversion_work(plane), [&](std::size_t y0, std::size_t y1) {
    const std::size_t first = y0 * width;
    const std::size_t count = (y1 - y0) * width;
    byte_run(pha.data() + first, alpha.data() + first, count);
    if (rgb == nullptr) return;
    const T* r = fgr + first;
    const T* g = r + plane;
    const T* b = g + plane;
    uint8_t* out = rgb->data() + first * 3;
    // Plane by plane into short byte runs (vectorised), then interleaved.
    constexpr std::size_t kChunk = 512;
    std::array<uint8_t, kChunk> rb, gb, bb;
    for (std::size_t x0 = 0; x0 < count; x0 += kChunk) {
      const std::size_t n = std::min<std::size_t>(kChunk, count - x0);
      byte_run(r + x0, rb.data(), n);
      byte_run(g + x0, gb.data(), n);
      byte_run(b + x0, bb.data(), n);
      interleave3(rb.data(), gb.data(), bb.data(), out + 3 * x0, n);
    }
  });
}

// Reads "pha" and "fgr" as `T` and turns them into bytes.
template <class T>
Result<MattingOutput> convert(const SessionOutputs& outputs, uint32_t width, uint32_t height) {
  auto read = [&outputs](std::string_view name) {
    if constexpr (std::is_same_v<T, float>) {
      return outputs.f32(name);
    } else {
      return outputs.f16(name);
    }
  };
  auto pha = read("pha");
  if (!pha) return std::unexpected(pha.error());
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  // The value count matters as much as the two dimensions: a matte of another length
  // would leave the compositor reading past its end.
  const auto& shape = pha->shape;
  if (shape.size() < 4 || shape[2] != static_cast<int64_t>(height) || shape[3] != static_cast<int64_t>(width) ||
      pha->values.size() != plane) {
    return fail("unexpected matte size");
  }
  MattingOutput output;
  output.width = width;
  output.height = height;
  auto fgr = read("fgr");
  if (fgr && fgr->values.size() == plane * 3) {
    output.foreground.emplace();
    output_bytes<T>(pha->values, fgr->values.data(), width, height, output.alpha, &*output.foreground);
  } else {
    output_bytes<T>(pha->values, nullptr, width, height, output.alpha, nullptr);
  }
  return output;
}

Result<Session> open_session(const std::filesystem::path& model_file) {
  auto options = new_session_builder();
  if (!options) return std::unexpected(options.error());
  return Session::load(std::move(*options), model_file);
}

}  // namespace

float downsample_ratio(uint32_t width, uint32_t height, uint32_t target) {
  const float ratio = static_cast<float>(target) / static_cast<float>(std::max(width, height));
  if (ratio < 0.2f) return 0.2f;
  if (ratio > 1.0f) return 1.0f;
  return ratio;
}

uint8_t matte_byte(float value) { return detail::unit_to_byte(value); }

void matte_bytes(std::span<const float> values, std::span<uint8_t> out) {
  float_run(values.data(), out.data(), std::min(values.size(), out.size()));
}

MattingModel::MattingModel(std::filesystem::path model_file, Session session, bool half_precision)
    : model_file_(std::move(model_file)), half_precision_(half_precision) {
  streams_.emplace(kPlaceholder, MattingStream{std::move(session), std::nullopt});
}

Result<MattingModel> MattingModel::create(const std::filesystem::path& model_file) {
  auto session = open_session(model_file);
  if (!session) return std::unexpected(session.error());
  const TensorDescription* src = session->input("src");
  const bool half = src != nullptr && src->is_tensor && src->element_type == ElementType::float16;
  return MattingModel(model_file, std::move(*session), half);
}

void MattingModel::reset() {
  for (auto& [key, stream] : streams_) stream.states.reset();
}

Result<MattingOutput> MattingModel::run(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                        uint32_t target) {
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return fail("frame buffer size mismatch");
  if (width == 0 || height == 0) return fail("frame dimensions must be nonzero");

  const StreamKey key{width, height, target};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    if (auto placeholder = streams_.find(kPlaceholder); placeholder != streams_.end() && key != kPlaceholder) {
      auto node = streams_.extract(placeholder);
      node.key() = key;
      node.mapped().states.reset();
      it = streams_.insert(std::move(node)).position;
    } else {
      auto session = open_session(model_file_);
      if (!session) return std::unexpected(session.error());
      it = streams_.emplace(key, MattingStream{std::move(*session), std::nullopt}).first;
    }
  }
  MattingStream& stream = it->second;

  const float ratio = downsample_ratio(width, height, target);
  const ElementType type = half_precision_ ? ElementType::float16 : ElementType::float32;
  const std::vector<int64_t> src_shape{1, 3, static_cast<int64_t>(height), static_cast<int64_t>(width)};
  std::vector<float>& src32 = src32_;
  std::vector<uint16_t>& src16 = src16_;
  if (half_precision_) {
    fill_planes(rgba, width, height, input_tables().f16, src16);
  } else {
    fill_planes(rgba, width, height, input_tables().f32, src32);
  }

  // From here on a failure leaves the stream without state: it restarts from zeros. The
  // last run's outputs stay alive until this run is over, as its states are read from them.
  const std::optional<SessionOutputs> previous = std::move(stream.states);
  stream.states.reset();
  std::array<Tensor, 4> zeros;

  std::vector<InputTensor> inputs;
  inputs.reserve(6);
  inputs.push_back(half_precision_ ? InputTensor::f16("src", src16, src_shape)
                                   : InputTensor::f32("src", src32, src_shape));
  for (std::size_t k = 0; k < 4; ++k) {
    if (!previous) {
      zeros[k] = Tensor::zeros(type, {1, 1, 1, 1});
      inputs.push_back(zeros[k].as_input(kStateInputs[k]));
    } else if (half_precision_) {
      auto view = previous->f16(kOutputs[k + 2]);
      if (!view) return std::unexpected(view.error());
      inputs.push_back(InputTensor::f16(kStateInputs[k], view->values, std::move(view->shape)));
    } else {
      auto view = previous->f32(kOutputs[k + 2]);
      if (!view) return std::unexpected(view.error());
      inputs.push_back(InputTensor::f32(kStateInputs[k], view->values, std::move(view->shape)));
    }
  }
  inputs.push_back(InputTensor::f32("downsample_ratio", std::span<const float>(&ratio, 1), {1}));

  auto outputs = stream.session.run(inputs, kOutputs);
  if (!outputs) return std::unexpected(outputs.error());

  auto output = half_precision_ ? convert<uint16_t>(*outputs, width, height) : convert<float>(*outputs, width, height);
  if (!output) return output;

  // The new states must be readable as the next run's inputs.
  for (std::size_t k = 0; k < 4; ++k) {
    if (half_precision_) {
      if (auto view = outputs->f16(kOutputs[k + 2]); !view) return std::unexpected(view.error());
    } else {
      if (auto view = outputs->f32(kOutputs[k + 2]); !view) return std::unexpected(view.error());
    }
  }
  stream.states = std::move(*outputs);
  return output;
}

}  // namespace quorrel
