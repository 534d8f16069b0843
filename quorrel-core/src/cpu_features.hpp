#pragma once
// Which of the processor's wider instructions the run-time chosen paths of the frame
// kernels may use: what the processor has, within a limit that tests lower to hold the
// narrower paths to the same results.
#include <atomic>

namespace quorrel::detail {

// The widest instructions the kernels may use; the program never changes it.
enum class VectorLimit { widest, avx2, baseline };
inline std::atomic<VectorLimit> g_vector_limit{VectorLimit::widest};

// While alive, the kernels use no path wider than `limit` (process-wide).
class ScopedVectorLimit {
 public:
  explicit ScopedVectorLimit(VectorLimit limit) : previous_(g_vector_limit.exchange(limit)) {}
  ~ScopedVectorLimit() { g_vector_limit.store(previous_); }
  ScopedVectorLimit(const ScopedVectorLimit&) = delete;
  ScopedVectorLimit& operator=(const ScopedVectorLimit&) = delete;

 private:
  VectorLimit previous_;
};

#if defined(__GNUC__) && defined(__x86_64__)
// AVX-512 with byte permutes (VBMI) and byte/word arithmetic (BW).
inline bool use_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes && g_vector_limit.load(std::memory_order_relaxed) == VectorLimit::widest;
}

inline bool use_avx512bw() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes && g_vector_limit.load(std::memory_order_relaxed) == VectorLimit::widest;
}

inline bool use_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && g_vector_limit.load(std::memory_order_relaxed) != VectorLimit::baseline;
}
#endif

}  // namespace quorrel::detail
