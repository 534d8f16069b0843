#pragma once
// Neural network sessions: the one place where ONNX Runtime is configured and called.
// Every model of the core loads its network through `new_session_builder` and
// `Session::load` and runs it through `Session::run`, so the GPU policy is the same for
// all of them and no runtime exception escapes as anything but an error text. Runtime
// types stay inside session.cpp.
//
// Every call into the runtime (making options, loading, running, releasing) counts as a
// model pass (model_use.hpp): the orderly end of the process waits for the ones under way,
// and once it has begun, options, loads and runs fail with `kModelPassRefused`, while
// options, sessions and outputs released then are kept instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/core/result.hpp"

namespace quorrel {

// Element types the models of the core exchange; everything else is `other`.
enum class ElementType { float32, float16, other };

std::string_view element_type_name(ElementType type);

// An input or output as the runtime describes it.
struct TensorDescription {
  std::string name;
  bool is_tensor = true;  // false for sequences and maps, which no model of ours uses
  ElementType element_type = ElementType::other;
  std::vector<int64_t> shape;  // -1 marks a free dimension
};

// 16-bit floats travel as their raw bits. Conversions round to nearest, ties to even.
uint16_t float_to_half(float value);
float half_to_float(uint16_t bits);

// An input for one run. The values are borrowed: they must outlive the call of `run`.
struct InputTensor {
  std::string name;
  ElementType element_type = ElementType::float32;
  std::vector<int64_t> shape;
  const void* data = nullptr;
  std::size_t count = 0;

  static InputTensor f32(std::string name, std::span<const float> values, std::vector<int64_t> shape);
  static InputTensor f16(std::string name, std::span<const uint16_t> values, std::vector<int64_t> shape);
};

// A tensor that owns its values (in `f32` or `f16`, according to the element type).
struct Tensor {
  ElementType element_type = ElementType::float32;
  std::vector<int64_t> shape;
  std::vector<float> f32;
  std::vector<uint16_t> f16;

  static Tensor zeros(ElementType type, std::vector<int64_t> shape);
  std::size_t count() const { return element_type == ElementType::float16 ? f16.size() : f32.size(); }
  InputTensor as_input(std::string name) const;
};

// Values of one output, valid as long as the `SessionOutputs` they came from. Reading
// them never calls into the runtime.
template <class T>
struct TensorView {
  std::vector<int64_t> shape;
  std::span<const T> values;
};

// The outputs of one run, by name.
class SessionOutputs {
 public:
  struct Impl;
  explicit SessionOutputs(std::unique_ptr<Impl> impl);
  SessionOutputs(SessionOutputs&&) noexcept;
  SessionOutputs& operator=(SessionOutputs&&) noexcept;
  ~SessionOutputs();

  // Fails when the output was not asked for, is no tensor or holds another element type.
  Result<TensorView<float>> f32(std::string_view name) const;
  Result<TensorView<uint16_t>> f16(std::string_view name) const;
  // A copy of the output, which must hold `type`.
  Result<Tensor> copy(std::string_view name, ElementType type) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Options for one session; consumed by `Session::load`.
class SessionOptions {
 public:
  struct Impl;
  explicit SessionOptions(std::unique_ptr<Impl> impl);
  SessionOptions(SessionOptions&&) noexcept;
  SessionOptions& operator=(SessionOptions&&) noexcept;
  ~SessionOptions();

  // Names of the execution providers appended to these options (empty: the CPU provider).
  const std::vector<std::string>& providers() const;

 private:
  friend class Session;
  std::unique_ptr<Impl> impl_;
};

// Session options with the GPU policy applied: DirectML with high performance, else
// DirectML with the default preference, else the CPU provider. A failed registration is
// never an error; only a runtime that cannot make options at all is.
Result<SessionOptions> new_session_builder();

// How the first configuration of the process fared with DirectML: success when no
// options were configured yet or DirectML was registered, else the registration's text.
std::expected<void, std::string> gpu_status();

// The write-once record behind `gpu_status`; its own type so the policy can be tested
// without touching the process-wide record.
class DirectmlOutcome {
 public:
  // Keeps the first outcome offered (no text: registered) and ignores every later one.
  void record(std::optional<std::string> failure);
  std::expected<void, std::string> status() const;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::optional<std::string> failure_;
};

// One registration attempt with the given performance preference (1 high performance,
// 0 default) and the GPU device filter; fails with the runtime's text.
using DirectmlAttempt = std::function<std::expected<void, std::string>(uint32_t performance_preference)>;

// The two-attempt policy: answers whether DirectML was registered and records the
// outcome in `outcome`.
bool apply_directml_policy(const DirectmlAttempt& attempt, DirectmlOutcome& outcome);

// A loaded network. Used by one thread at a time; runs on the calling thread.
class Session {
 public:
  struct Impl;

  // Fails with "File at `{path}` does not exist" when the file system has no metadata for
  // `file`, else with the runtime's own text when it cannot load the file.
  static Result<Session> load(SessionOptions options, const std::filesystem::path& file);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<TensorDescription>& inputs() const;
  const std::vector<TensorDescription>& outputs() const;
  // The input called `name`, or none.
  const TensorDescription* input(std::string_view name) const;

  // Runs the network with `inputs` and fetches `output_names`. An output the network does
  // not have, a bad input or a failure inside the runtime is an error text.
  Result<SessionOutputs> run(std::span<const InputTensor> inputs, std::span<const std::string> output_names);

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorrel
