#include "quorrel/core/session.hpp"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "quorrel/core/model_use.hpp"

namespace quorrel {

namespace {

// How the process's first configuration fared with DirectML; written once, read by anyone.
// Made on first use: std::mutex has no constant initializer with every thread library
// (MinGW's winpthreads), so the object cannot be constinit.
DirectmlOutcome& directml_outcome() {
  static DirectmlOutcome outcome;
  return outcome;
}

// One runtime environment for the whole process, made with the first options. A failed
// creation throws and is retried by the next call. Never destroyed: the runtime's own
// threads may still run while the process tears its static objects down.
Ort::Env& environment() {
  static Ort::Env* env = new Ort::Env;
  return *env;
}

// Never destroyed, like the environment: a run may still use it while the process ends.
const Ort::MemoryInfo& cpu_memory() {
  static const auto* memory = new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return *memory;
}

ElementType from_onnx(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::float16;
    default: return ElementType::other;
  }
}

ONNXTensorElementDataType to_onnx(ElementType type) {
  return type == ElementType::float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

std::size_t element_size(ElementType type) { return type == ElementType::float16 ? 2 : 4; }

std::string exception_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? std::string("ONNX Runtime failed without a message") : text;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string shape_text(std::span<const int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

TensorDescription describe(std::string name, const Ort::TypeInfo& info) {
  TensorDescription description;
  description.name = std::move(name);
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    description.is_tensor = false;
    return description;
  }
  auto tensor = info.GetTensorTypeAndShapeInfo();
  description.element_type = from_onnx(tensor.GetElementType());
  description.shape = tensor.GetShape();
  return description;
}

// Registers DirectML through the runtime's generic provider call, which exists in every
// build; a build without DirectML rejects it with its own text.
std::expected<void, std::string> append_directml(Ort::SessionOptions& options, uint32_t performance_preference) {
  try {
    const std::unordered_map<std::string, std::string> device_options{
        {"performance_preference", performance_preference == 1 ? "high_performance" : "default"},
        {"device_filter", "gpu"},
    };
    options.AppendExecutionProvider("DML", device_options);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  }
}

}  // namespace

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::float32: return "32-bit floats";
    case ElementType::float16: return "16-bit floats";
    case ElementType::other: break;
  }
  return "another element type";
}

// ---------------------------------------------------------------------------------------
// 16-bit floats

uint16_t float_to_half(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  bits &= 0x7fffffffu;
  if (bits >= 0x47800000u) {  // at least 65536, infinity or NaN
    return static_cast<uint16_t>(sign | (bits > 0x7f800000u ? 0x7e00u : 0x7c00u));
  }
  if (bits < 0x38800000u) {  // below the smallest normal half: let the float adder round
    const float shifted = std::bit_cast<float>(bits) + 0.5f;
    return static_cast<uint16_t>(sign | (std::bit_cast<uint32_t>(shifted) - 0x3f000000u));
  }
  const uint32_t odd = (bits >> 13) & 1u;
  bits += 0xc8000fffu + odd;  // rebias the exponent and round half to even
  return static_cast<uint16_t>(sign | (bits >> 13));
}

float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  const uint32_t bits = exponent == 31 ? (sign | 0x7f800000u | (mantissa << 13))
                                       : (sign | ((exponent + 112u) << 23) | (mantissa << 13));
  return std::bit_cast<float>(bits);
}

// ---------------------------------------------------------------------------------------
// Tensors

InputTensor InputTensor::f32(std::string name, std::span<const float> values, std::vector<int64_t> shape) {
  return InputTensor{std::move(name), ElementType::float32, std::move(shape), values.data(), values.size()};
}

InputTensor InputTensor::f16(std::string name, std::span<const uint16_t> values, std::vector<int64_t> shape) {
  return InputTensor{std::move(name), ElementType::float16, std::move(shape), values.data(), values.size()};
}

Tensor Tensor::zeros(ElementType type, std::vector<int64_t> shape) {
  std::size_t count = 1;
  for (int64_t d : shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  Tensor tensor;
  tensor.element_type = type;
  tensor.shape = std::move(shape);
  if (type == ElementType::float16) {
    tensor.f16.assign(count, 0);
  } else {
    tensor.f32.assign(count, 0.f);
  }
  return tensor;
}

InputTensor Tensor::as_input(std::string name) const {
  return element_type == ElementType::float16 ? InputTensor::f16(std::move(name), f16, shape)
                                              : InputTensor::f32(std::move(name), f32, shape);
}

// ---------------------------------------------------------------------------------------
// Outputs

namespace {

// One fetched output as the runtime described it right after the run: reading outputs
// later never calls into the runtime, which may be torn down by then.
struct FetchedOutput {
  std::string name;
  bool is_tensor = false;
  ElementType element_type = ElementType::other;
  std::vector<int64_t> shape;
  const void* data = nullptr;
  std::size_t count = 0;
};

FetchedOutput describe_fetched(std::string name, const Ort::Value& value) {
  FetchedOutput output;
  output.name = std::move(name);
  output.is_tensor = value.IsTensor();
  if (!output.is_tensor) return output;
  auto info = value.GetTensorTypeAndShapeInfo();
  output.element_type = from_onnx(info.GetElementType());
  output.shape = info.GetShape();
  output.count = info.GetElementCount();
  output.data = value.GetTensorRawData();
  return output;
}

}  // namespace

struct SessionOutputs::Impl {
  std::vector<Ort::Value> values;  // own the data the descriptions point into
  std::vector<FetchedOutput> outputs;

  // The output called `name`, once its type checks out.
  Result<const FetchedOutput*> find(std::string_view name, ElementType type) const {
    for (const FetchedOutput& output : outputs) {
      if (output.name != name) continue;
      if (!output.is_tensor) return fail("output `" + std::string(name) + "` is not a tensor");
      if (output.element_type != type) {
        return fail("output `" + std::string(name) + "` holds " + std::string(element_type_name(output.element_type)) +
                    ", not " + std::string(element_type_name(type)));
      }
      return &output;
    }
    return fail("output `" + std::string(name) + "` was not fetched");
  }
};

SessionOutputs::SessionOutputs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionOutputs::SessionOutputs(SessionOutputs&&) noexcept = default;
SessionOutputs& SessionOutputs::operator=(SessionOutputs&& other) noexcept {
  replace_or_keep(impl_, std::move(other.impl_));
  return *this;
}
SessionOutputs::~SessionOutputs() { release_or_keep(impl_); }

Result<TensorView<float>> SessionOutputs::f32(std::string_view name) const {
  auto found = impl_->find(name, ElementType::float32);
  if (!found) return std::unexpected(found.error());
  const FetchedOutput& output = **found;
  return TensorView<float>{output.shape, {static_cast<const float*>(output.data), output.count}};
}

Result<TensorView<uint16_t>> SessionOutputs::f16(std::string_view name) const {
  auto found = impl_->find(name, ElementType::float16);
  if (!found) return std::unexpected(found.error());
  const FetchedOutput& output = **found;
  return TensorView<uint16_t>{output.shape, {static_cast<const uint16_t*>(output.data), output.count}};
}

Result<Tensor> SessionOutputs::copy(std::string_view name, ElementType type) const {
  Tensor tensor;
  tensor.element_type = type;
  if (type == ElementType::float16) {
    auto view = f16(name);
    if (!view) return std::unexpected(view.error());
    tensor.shape = std::move(view->shape);
    tensor.f16.assign(view->values.begin(), view->values.end());
  } else {
    auto view = f32(name);
    if (!view) return std::unexpected(view.error());
    tensor.shape = std::move(view->shape);
    tensor.f32.assign(view->values.begin(), view->values.end());
  }
  return tensor;
}

// ---------------------------------------------------------------------------------------
// Options and the GPU policy

struct SessionOptions::Impl {
  Ort::SessionOptions options;
  std::vector<std::string> providers;
};

SessionOptions::SessionOptions(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionOptions::SessionOptions(SessionOptions&&) noexcept = default;
SessionOptions& SessionOptions::operator=(SessionOptions&& other) noexcept {
  replace_or_keep(impl_, std::move(other.impl_));
  return *this;
}
SessionOptions::~SessionOptions() { release_or_keep(impl_); }

const std::vector<std::string>& SessionOptions::providers() const { return impl_->providers; }

void DirectmlOutcome::record(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  if (set_) return;
  set_ = true;
  failure_ = std::move(failure);
}

std::expected<void, std::string> DirectmlOutcome::status() const {
  std::lock_guard lock(mutex_);
  if (set_ && failure_) return std::unexpected(*failure_);
  return {};
}

bool apply_directml_policy(const DirectmlAttempt& attempt, DirectmlOutcome& outcome) {
  // The first attempt's failure says nothing the second one would not; only the second is kept.
  if (attempt(1)) {
    outcome.record(std::nullopt);
    return true;
  }
  auto second = attempt(0);
  if (second) {
    outcome.record(std::nullopt);
    return true;
  }
  outcome.record(std::move(second.error()));
  return false;
}

Result<SessionOptions> new_session_builder() {
  const ModelPass pass;
  if (!pass) return fail(kModelPassRefused);
  // Each attempt works on options of its own, and the CPU fallback on untouched ones: a
  // rejected registration leaves its device options behind in the options it was tried
  // on, where the next attempt would overwrite them with a runtime warning on every
  // session and the fallback would carry them along. Nothing else is ever set on the
  // options, so fresh ones are the same options without those leftovers. All three are
  // made first, so that only that step can fail.
  std::array<std::unique_ptr<SessionOptions::Impl>, 3> candidates;  // high performance, default, CPU
  try {
    environment();
    for (auto& candidate : candidates) candidate = std::make_unique<SessionOptions::Impl>();
  } catch (const std::exception& e) {
    return fail(exception_text(e));
  }
  std::size_t chosen = 2;
  const bool registered = apply_directml_policy(
      [&candidates, &chosen](uint32_t preference) {
        const std::size_t index = preference == 1 ? 0 : 1;
        auto appended = append_directml(candidates[index]->options, preference);
        if (appended) chosen = index;
        return appended;
      },
      directml_outcome());
  std::unique_ptr<SessionOptions::Impl> impl = std::move(candidates[chosen]);
  if (registered) impl->providers.emplace_back("DML");
  return SessionOptions(std::move(impl));
}

std::expected<void, std::string> gpu_status() { return directml_outcome().status(); }

// ---------------------------------------------------------------------------------------
// Sessions

namespace {

// The runtime makes static objects of its own on the first load and on the first run of a
// model file (among them those of the kernels that model uses). Once it has, the end of the
// process is held before they go, once for each file and step: a handful of holds in all.
void hold_the_end_once_for(std::string step) {
  static auto* mutex = new std::mutex;
  static auto* held = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  if (held->insert(std::move(step)).second) hold_process_end_for_model_passes();
}

}  // namespace

struct Session::Impl {
  Ort::Session session{nullptr};
  std::vector<TensorDescription> inputs;
  std::vector<TensorDescription> outputs;
  std::string file;              // the model file, for the holds of the end of the process
  bool first_run_held = false;   // the hold after this file's first run is registered
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  replace_or_keep(impl_, std::move(other.impl_));
  return *this;
}
Session::~Session() { release_or_keep(impl_); }

Result<Session> Session::load(SessionOptions options, const std::filesystem::path& file) {
  const ModelPass pass;
  if (!pass) return fail(kModelPassRefused);
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    return fail("File at `" + path_text(file) + "` does not exist");
  }
  try {
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(environment(), file.c_str(), options.impl_->options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      impl->inputs.push_back(describe(impl->session.GetInputNameAllocated(i, allocator).get(),
                                      impl->session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i) {
      impl->outputs.push_back(describe(impl->session.GetOutputNameAllocated(i, allocator).get(),
                                       impl->session.GetOutputTypeInfo(i)));
    }
    impl->file = path_text(file);
    hold_the_end_once_for("load " + impl->file);
    return Session(std::move(impl));
  } catch (const std::exception& e) {
    return fail(exception_text(e));
  }
}

const std::vector<TensorDescription>& Session::inputs() const { return impl_->inputs; }
const std::vector<TensorDescription>& Session::outputs() const { return impl_->outputs; }

const TensorDescription* Session::input(std::string_view name) const {
  for (const auto& description : impl_->inputs) {
    if (description.name == name) return &description;
  }
  return nullptr;
}

Result<SessionOutputs> Session::run(std::span<const InputTensor> inputs, std::span<const std::string> output_names) {
  const ModelPass pass;
  if (!pass) return fail(kModelPassRefused);
  try {
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names;
    values.reserve(inputs.size());
    for (const InputTensor& input : inputs) {
      std::size_t expected = 1;
      bool valid = true;
      for (int64_t d : input.shape) {
        if (d < 0) valid = false;
        expected *= d > 0 ? static_cast<std::size_t>(d) : 0;
      }
      if (!valid || expected != input.count || (input.count > 0 && input.data == nullptr)) {
        return fail("input `" + input.name + "` has " + std::to_string(input.count) + " values for the shape " +
                    shape_text(input.shape));
      }
      // The runtime only reads inputs; its interface merely lacks the const.
      values.push_back(Ort::Value::CreateTensor(cpu_memory(), const_cast<void*>(input.data),
                                                input.count * element_size(input.element_type), input.shape.data(),
                                                input.shape.size(), to_onnx(input.element_type)));
      input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> names;
    names.reserve(output_names.size());
    for (const std::string& name : output_names) names.push_back(name.c_str());

    auto impl = std::make_unique<SessionOutputs::Impl>();
    impl->values = impl_->session.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
                                      names.data(), names.size());
    impl->outputs.reserve(impl->values.size());
    for (std::size_t i = 0; i < impl->values.size(); ++i) {
      impl->outputs.push_back(describe_fetched(output_names[i], impl->values[i]));
    }
    if (!impl_->first_run_held) {
      hold_the_end_once_for("run " + impl_->file);
      impl_->first_run_held = true;
    }
    return SessionOutputs(std::move(impl));
  } catch (const std::exception& e) {
    return fail(exception_text(e));
  }
}

}  // namespace quorrel
