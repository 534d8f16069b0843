/*
 * Simulates the capture platform in memory: a SimMediaPlatform owns one shared State, and every
 * object it hands out (attribute stores, device activations, sources, readers, samples, buffers)
 * keeps a shared_ptr to that State. Each simulated call first goes through State::enter, which may
 * record a text line and applies the first scripted failure rule that matches, so a test can make
 * a chosen call fail with a code or return no object. The n-th device enumeration uses the n-th
 * scripted device list, and later enumerations reuse the last one. A source and its reader share a
 * SourceShared that records shutdown. Reads take queued SimRead entries for the link first, then a
 * steady frame, then a rendered test pattern, optionally paced to the current frame rate.
 */
#include "quorrel/capture/sim_media_platform.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "quorrel/capture/utf16.hpp"

namespace quorrel::media {
namespace {

// Codes the simulated platform answers with on its own account.
constexpr uint32_t kAttributeNotFound = 0xC00D36E6;
constexpr uint32_t kInvalidType = 0xC00D36E8;
constexpr uint32_t kNoMoreTypes = 0xC00D36B9;
constexpr uint32_t kInvalidStreamNumber = 0xC00D36B3;
constexpr uint32_t kInvalidMediaType = 0xC00D36B4;
constexpr uint32_t kShutdown = 0xC00D3E85;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kNotInitialized = 0xC00D36B0;  // a buffer unlocked that was not locked

// Per-thread text of the last scripted failure; enter sets it only when a rule fails a call, the
// simulation's own error returns clear it, and take_error_description hands it out once.
thread_local std::string t_last_description;

// Gives the device link as UTF-8, or an empty string if there is no link or it does not convert;
// this string is the key for per-link reads, steady frames and device-specific failure rules.
std::string link_text(const SimDevice& device) {
  if (!device.link) return {};
  return utf16_to_utf8(*device.link).value_or(std::string{});
}

// The value carries the numerator in the high 32 bits and the denominator in the low 32 bits, so
// (30 << 32) | 1 prints as "30/1".
std::string rate_text(uint64_t packed) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u/%u", static_cast<unsigned>(packed >> 32), static_cast<unsigned>(packed));
  return buf;
}

// Same packing as rate_text but for width and height: (1280 << 32) | 720 prints as "1280x720".
std::string size_text(uint64_t packed) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%ux%u", static_cast<unsigned>(packed >> 32), static_cast<unsigned>(packed));
  return buf;
}

// Names a GUID for call logs: three known constants by name, a FourCC-based GUID by its four
// characters, anything else by its first three fields.
std::string guid_text(const Guid& g) {
  if (g == kVideoFormatRgb32) return "RGB32";
  if (g == kMediaTypeVideo) return "Video";
  if (g == kSourceTypeVideoCapture) return "VideoCapture";
  // A GUID counts as FourCC-based only if rebuilding it from its first field with fourcc_guid
  // gives back the same GUID.
  const Guid standard = fourcc_guid(g.data1);
  if (g == standard) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      // Characters are taken from the lowest byte of data1 upward; bytes outside printable ASCII
      // show as '?'.
      const char c = static_cast<char>((g.data1 >> (8 * i)) & 0xFF);
      s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-...}", static_cast<unsigned>(g.data1), g.data2, g.data3);
  return buf;
}

}  // namespace

// These names start each recorded call line; "?" covers any value outside the listed enumerators.
const char* sim_call_name(SimCall call) {
  switch (call) {
    case SimCall::Startup: return "MFStartup";
    case SimCall::Shutdown: return "MFShutdown";
    case SimCall::CoInitialize: return "CoInitializeEx";
    case SimCall::CreateAttributes: return "MFCreateAttributes";
    case SimCall::SetGuid: return "SetGUID";
    case SimCall::GetGuid: return "GetGUID";
    case SimCall::SetUint32: return "SetUINT32";
    case SimCall::SetUint64: return "SetUINT64";
    case SimCall::GetUint64: return "GetUINT64";
    case SimCall::GetAllocatedString: return "GetAllocatedString";
    case SimCall::EnumDeviceSources: return "MFEnumDeviceSources";
    case SimCall::ActivateObject: return "ActivateObject";
    case SimCall::CreateSourceReader: return "MFCreateSourceReaderFromMediaSource";
    case SimCall::CreateMediaType: return "MFCreateMediaType";
    case SimCall::GetNativeMediaType: return "GetNativeMediaType";
    case SimCall::SetCurrentMediaType: return "SetCurrentMediaType";
    case SimCall::GetCurrentMediaType: return "GetCurrentMediaType";
    case SimCall::ReadSample: return "ReadSample";
    case SimCall::ConvertToContiguousBuffer: return "ConvertToContiguousBuffer";
    case SimCall::Lock: return "Lock";
    case SimCall::Unlock: return "Unlock";
    case SimCall::SourceShutdown: return "Shutdown";
  }
  return "?";
}

// A null fourcc leaves the subtype unset, so a test can describe a native type that has no
// subtype.
SimNativeType sim_native(uint32_t width, uint32_t height, uint32_t rate_numerator, uint32_t rate_denominator,
                         const char* fourcc) {
  SimNativeType t;
  t.width = width;
  t.height = height;
  t.rate_numerator = rate_numerator;
  t.rate_denominator = rate_denominator;
  if (fourcc) t.subtype = fourcc_guid(make_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]));
  return t;
}

SimDevice sim_camera(std::string_view name, std::string_view link, std::vector<SimNativeType> native_types) {
  SimDevice d;
  d.name = utf8_to_utf16(name);
  d.link = utf8_to_utf16(link);
  d.native_types = std::move(native_types);
  return d;
}

// A single camera with seven native types; its default size 640x480 is what readers report and
// render before any type is chosen.
SimScript default_sim_script() {
  SimDevice cam = sim_camera("Quorrel Testbild", "\\\\?\\quorrel#testbild#0",
                             {sim_native(1920, 1080, 30, 1, "MJPG"), sim_native(1920, 1080, 5, 1, "YUY2"),
                              sim_native(1280, 720, 30, 1, "MJPG"), sim_native(1280, 720, 30, 1, "NV12"),
                              sim_native(1280, 720, 10, 1, "YUY2"), sim_native(640, 480, 30, 1, "YUY2"),
                              sim_native(640, 360, 30, 1, "MJPG")});
  cam.default_width = 640;
  cam.default_height = 480;
  SimScript script;
  // The nested braces make one enumeration list holding just this camera, so every enumeration
  // returns it.
  script.device_lists = {{std::move(cam)}};
  script.pace_frames = true;
  script.record_calls = false;
  return script;
}

// ---------------------------------------------------------------------------------------
// Shared state of one simulated platform and of every object it handed out.

struct SimMediaPlatform::State {
  // Guards every field below; mutable so the platform's const accessors can lock it.
  mutable std::mutex mutex;
  SimScript script;
  // Runs parallel to script.failures; enter resizes it on each call, so rules added later start
  // with a count of zero.
  std::vector<int> failure_matches;  // per failure rule: matching calls seen
  std::vector<std::string> calls;
  std::map<std::string, std::vector<SimRead>> reads;  // queued per link, front first
  // Frame bytes returned by each non-queued read on that link; all samples share the same vector.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> steady;
  // Once set for a link it stays set, so later blocking reads on that link no longer wait.
  std::map<std::string, bool> reads_released;
  std::condition_variable released;
  // Number of reads currently waiting in read_sample for their link to be released.
  int blocked = 0;
  // Counts enumerations to pick the device list; set_devices resets it.
  int enumerations = 0;
  // Successful startups minus successful shutdowns.
  int started = 0;
  // Number of Tracked objects currently alive.
  int live = 0;

  // Records the call and answers the scripted failure, if any. Caller holds no lock.
  HResult enter(SimCall call, const std::string& device, const std::string& detail,
                std::optional<AttributeKey> key = std::nullopt, bool* null_object = nullptr) {
    // The whole call runs under the mutex, so logging and rule counting stay consistent across
    // threads.
    std::lock_guard lock(mutex);
    if (script.record_calls) {
      std::string line = sim_call_name(call);
      if (!device.empty()) line += " " + device;
      if (!detail.empty()) line += " " + detail;
      calls.push_back(std::move(line));
    }
    failure_matches.resize(script.failures.size(), 0);
    // The first rule that fires wins; rules before it that matched are still counted, rules after
    // it are not counted for this call.
    for (std::size_t i = 0; i < script.failures.size(); ++i) {
      const SimFailure& f = script.failures[i];
      if (f.call != call) continue;
      if (!f.device.empty() && f.device != device) continue;
      // A rule with a key only matches calls carrying the same key; calls made without a key never
      // match it.
      if (f.key && (!key || *f.key != *key)) continue;
      // seen is the number of earlier matches. With skip 2 and times 1, matches 0 and 1 pass,
      // match 2 fails, and later ones pass; a negative times fails every match from skip onward.
      const int seen = failure_matches[i]++;
      if (seen < f.skip) continue;
      if (f.times >= 0 && seen >= f.skip + f.times) continue;
      // A null-object rule reports success and tells the caller to hand back no object; it leaves
      // the description untouched, and if the call offers no flag it simply succeeds.
      if (f.null_object) {
        if (null_object) *null_object = true;
        return 0;
      }
      t_last_description = f.description;
      return hr_from_code(f.code);
    }
    return 0;
  }
};

namespace {

using State = SimMediaPlatform::State;

// Counts live objects for live_objects() and holds the State alive for as long as any handed-out
// object exists; copying is deleted so each increment has exactly one decrement.
class Tracked {
 public:
  explicit Tracked(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->live;
  }
  ~Tracked() {
    std::lock_guard lock(state_->mutex);
    --state_->live;
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 protected:
  std::shared_ptr<State> state_;
};

using AttrValue = std::variant<Guid, uint32_t, uint64_t, std::u16string>;

// Renders a value for call logs: 64-bit frame sizes and rates in their packed forms, other numbers
// in decimal, strings converted to UTF-8 or "?" if that fails.
std::string value_text(AttributeKey key, const AttrValue& v) {
  if (auto g = std::get_if<Guid>(&v)) return guid_text(*g);
  if (auto u = std::get_if<uint32_t>(&v)) return std::to_string(*u);
  if (auto u = std::get_if<uint64_t>(&v)) {
    if (key == AttributeKey::FrameSize) return size_text(*u);
    if (key == AttributeKey::FrameRate) return rate_text(*u);
    return std::to_string(*u);
  }
  return utf16_to_utf8(std::get<std::u16string>(v)).value_or("?");
}

// An attribute store; `device` names the device its calls belong to (may be empty).
template <class Base>
class SimAttributeStore : public Base, protected Tracked {
 public:
  // device names the device in logs and failure rules; it is empty for stores that belong to none.
  SimAttributeStore(std::shared_ptr<State> state, std::string device)
      : Tracked(std::move(state)), device_(std::move(device)) {}

  // Each setter and getter goes through enter with its attribute key, so failure rules can target
  // one attribute.
  HResult set_guid(AttributeKey key, const Guid& value) override { return set(SimCall::SetGuid, key, value); }
  HResult set_uint32(AttributeKey key, uint32_t value) override { return set(SimCall::SetUint32, key, value); }
  HResult set_uint64(AttributeKey key, uint64_t value) override { return set(SimCall::SetUint64, key, value); }
  HResult get_guid(AttributeKey key, Guid& value) override { return get(SimCall::GetGuid, key, value); }
  HResult get_uint64(AttributeKey key, uint64_t& value) override { return get(SimCall::GetUint64, key, value); }
  HResult get_allocated_string(AttributeKey key, std::u16string& value) override {
    return get(SimCall::GetAllocatedString, key, value);
  }

  // Direct access for the simulation itself (not recorded).
  void put(AttributeKey key, AttrValue value) { values_[key] = std::move(value); }
  // Returns a value only if it is stored as exactly T; a uint32_t stored under a key is not
  // returned by peek<uint64_t>.
  template <class T>
  std::optional<T> peek(AttributeKey key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (auto p = std::get_if<T>(&it->second)) return *p;
    return std::nullopt;
  }

 protected:
  std::string device_;

 private:
  // The detail is built before enter, so even a failing set is logged with its value; on failure
  // nothing is stored.
  template <class T>
  HResult set(SimCall call, AttributeKey key, const T& value) {
    const AttrValue v = value;
    std::string detail = std::string(attribute_key_name(key)) + "=" + value_text(key, v);
    if (HResult hr = state_->enter(call, device_, detail, key); hr_failed(hr)) return hr;
    values_[key] = v;
    return 0;
  }
  // After enter passes, a missing key yields kAttributeNotFound and a value of another type
  // kInvalidType, both with an empty description; out is untouched on failure.
  template <class T>
  HResult get(SimCall call, AttributeKey key, T& out) {
    if (HResult hr = state_->enter(call, device_, attribute_key_name(key), key); hr_failed(hr)) return hr;
    auto it = values_.find(key);
    if (it == values_.end()) {
      t_last_description.clear();
      return hr_from_code(kAttributeNotFound);
    }
    auto p = std::get_if<T>(&it->second);
    if (!p) {
      t_last_description.clear();
      return hr_from_code(kInvalidType);
    }
    out = *p;
    return 0;
  }

  // One value per key; a later set or put replaces the old value whatever its type.
  std::map<AttributeKey, AttrValue> values_;
};

using SimAttributes = SimAttributeStore<Attributes>;
using SimMediaType = SimAttributeStore<MediaType>;

// Major type is always video; subtype, size and rate are added only when the native type has them,
// packed high/low as in size_text, e.g. 1280x720 becomes (1280 << 32) | 720.
std::unique_ptr<SimMediaType> make_type(const std::shared_ptr<State>& state, const std::string& device,
                                        const SimNativeType& t) {
  auto type = std::make_unique<SimMediaType>(state, device);
  type->put(AttributeKey::MajorType, kMediaTypeVideo);
  if (t.subtype) type->put(AttributeKey::Subtype, *t.subtype);
  if (t.has_frame_size) type->put(AttributeKey::FrameSize, uint64_t{t.width} << 32 | t.height);
  if (t.has_frame_rate) type->put(AttributeKey::FrameRate, uint64_t{t.rate_numerator} << 32 | t.rate_denominator);
  return type;
}

// What a source and its reader share: the device and whether the source was shut down.
struct SourceShared {
  SimDevice device;
  std::string link;
  // Written by SimSource::shutdown and read by read_sample, both under the State mutex.
  bool shut_down = false;
};

class SimBuffer final : public MediaBuffer, Tracked {
 public:
  SimBuffer(std::shared_ptr<State> state, std::string device, std::shared_ptr<const std::vector<uint8_t>> bytes)
      : Tracked(std::move(state)), device_(std::move(device)), bytes_(std::move(bytes)) {}

  HResult lock(uint8_t*& data, uint32_t& max_length, uint32_t& current_length) override {
    if (HResult hr = state_->enter(SimCall::Lock, device_, {}); hr_failed(hr)) return hr;
    // The reader only reads through this pointer.
    data = const_cast<uint8_t*>(bytes_->data());
    // The length is capped at UINT32_MAX; maximum and current length are equal because the bytes
    // are always full.
    max_length = current_length = static_cast<uint32_t>(std::min<std::size_t>(bytes_->size(), UINT32_MAX));
    // Locking again without unlocking is accepted; one unlock clears the flag.
    locked_ = true;
    return 0;
  }
  HResult unlock() override {
    if (HResult hr = state_->enter(SimCall::Unlock, device_, {}); hr_failed(hr)) return hr;
    // Checked only after enter passes, so a scripted Unlock failure takes precedence over this
    // code.
    if (!locked_) return hr_from_code(kNotInitialized);
    locked_ = false;
    return 0;
  }

 private:
  std::string device_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  bool locked_ = false;
};

class SimSample final : public MediaSample, Tracked {
 public:
  SimSample(std::shared_ptr<State> state, std::string device, std::shared_ptr<const std::vector<uint8_t>> bytes)
      : Tracked(std::move(state)), device_(std::move(device)), bytes_(std::move(bytes)) {}

  HResult convert_to_contiguous_buffer(std::unique_ptr<MediaBuffer>& buffer) override {
    bool null_object = false;
    if (HResult hr = state_->enter(SimCall::ConvertToContiguousBuffer, device_, {}, std::nullopt, &null_object);
        hr_failed(hr))
      return hr;
    // The null-object case reports success and leaves buffer as it was.
    if (null_object) return 0;
    // Each conversion makes a new buffer sharing the same bytes, so the frame data is not copied.
    buffer = std::make_unique<SimBuffer>(state_, device_, bytes_);
    return 0;
  }

 private:
  std::string device_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

class SimSource final : public MediaSource, Tracked {
 public:
  SimSource(std::shared_ptr<State> state, std::shared_ptr<SourceShared> shared)
      : Tracked(std::move(state)), shared_(std::move(shared)) {}

  HResult shutdown() override {
    if (HResult hr = state_->enter(SimCall::SourceShutdown, shared_->link, {}); hr_failed(hr)) return hr;
    // The flag is set under the mutex because read_sample checks it under the same mutex on
    // another thread.
    std::lock_guard lock(state_->mutex);
    shared_->shut_down = true;
    return 0;
  }
  const std::shared_ptr<SourceShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SourceShared> shared_;
};

class SimReader final : public SourceReader, Tracked {
 public:
  SimReader(std::shared_ptr<State> state, std::shared_ptr<SourceShared> shared)
      : Tracked(std::move(state)), shared_(std::move(shared)) {}

  // Scripted failures come before the stream and index checks; an index past the last native type
  // gives kNoMoreTypes, which ends an enumeration loop.
  HResult get_native_media_type(uint32_t stream, uint32_t index, std::unique_ptr<MediaType>& type) override {
    bool null_object = false;
    if (HResult hr = state_->enter(SimCall::GetNativeMediaType, shared_->link, std::to_string(index), std::nullopt,
                                   &null_object);
        hr_failed(hr))
      return hr;
    if (null_object) return 0;
    if (stream != kFirstVideoStream) return fail(kInvalidStreamNumber);
    const auto& natives = shared_->device.native_types;
    if (index >= natives.size()) return fail(kNoMoreTypes);
    type = make_type(state_, shared_->link, natives[index]);
    return 0;
  }

  // The detail is read from the type before enter, so the log shows what was asked even when a
  // rule fails the call; a type not made by this simulation logs "?" and gets kInvalidArg.
  HResult set_current_media_type(uint32_t stream, MediaType& type) override {
    auto* sim = dynamic_cast<SimMediaType*>(&type);
    std::string detail = "?";
    if (sim) {
      const auto subtype = sim->peek<Guid>(AttributeKey::Subtype);
      const auto size = sim->peek<uint64_t>(AttributeKey::FrameSize);
      const auto rate = sim->peek<uint64_t>(AttributeKey::FrameRate);
      detail = (subtype ? guid_text(*subtype) : std::string("-")) + " " + (size ? size_text(*size) : "-") + "@" +
               (rate ? rate_text(*rate) : "-");
    }
    if (HResult hr = state_->enter(SimCall::SetCurrentMediaType, shared_->link, detail); hr_failed(hr)) return hr;
    if (!sim || stream != kFirstVideoStream) return fail(kInvalidArg);
    const auto subtype = sim->peek<Guid>(AttributeKey::Subtype);
    const auto size = sim->peek<uint64_t>(AttributeKey::FrameSize);
    const auto rate = sim->peek<uint64_t>(AttributeKey::FrameRate);
    // An RGB32 type sets the output: size and rate are taken only if given, otherwise the native
    // choice or device defaults remain.
    if (subtype && *subtype == kVideoFormatRgb32) {
      // The output type: the converter delivers the chosen native size, or the one asked for.
      if (size) width_ = static_cast<uint32_t>(*size >> 32), height_ = static_cast<uint32_t>(*size);
      if (rate) rate_ = *rate;
      output_set_ = true;
      return 0;
    }
    // A native input type must equal one entry in subtype, size and rate; entries lacking size or
    // rate can never be chosen. In the default script YUY2 1280x720 at 10/1 matches, while YUY2
    // 1280x720 at 30/1 fails with kInvalidMediaType.
    for (const SimNativeType& t : shared_->device.native_types) {
      const bool same = t.subtype == subtype && t.has_frame_size && size && *size == (uint64_t{t.width} << 32 | t.height) &&
                        t.has_frame_rate && rate && *rate == (uint64_t{t.rate_numerator} << 32 | t.rate_denominator);
      if (same) {
        width_ = t.width;
        height_ = t.height;
        rate_ = *rate;
        return 0;
      }
    }
    return fail(kInvalidMediaType);
  }

  // Subtype is RGB32 once an output type was set, else YUY2; size and rate appear only when the
  // device asks for them, using the chosen values or device defaults.
  HResult get_current_media_type(uint32_t stream, std::unique_ptr<MediaType>& type) override {
    bool null_object = false;
    if (HResult hr = state_->enter(SimCall::GetCurrentMediaType, shared_->link, {}, std::nullopt, &null_object);
        hr_failed(hr))
      return hr;
    if (null_object) return 0;
    if (stream != kFirstVideoStream) return fail(kInvalidStreamNumber);
    auto t = std::make_unique<SimMediaType>(state_, shared_->link);
    t->put(AttributeKey::MajorType, kMediaTypeVideo);
    t->put(AttributeKey::Subtype, output_set_ ? kVideoFormatRgb32 : fourcc_guid(make_fourcc('Y', 'U', 'Y', '2')));
    if (shared_->device.current_type_has_size) t->put(AttributeKey::FrameSize, uint64_t{cur_width()} << 32 | cur_height());
    if (shared_->device.current_type_has_rate) t->put(AttributeKey::FrameRate, cur_rate());
    type = std::move(t);
    return 0;
  }

  HResult read_sample(uint32_t stream, uint32_t control_flags, uint32_t& actual_stream, uint32_t& stream_flags,
                      int64_t& timestamp, std::unique_ptr<MediaSample>& sample) override {
    (void)control_flags;
    if (HResult hr = state_->enter(SimCall::ReadSample, shared_->link, {}); hr_failed(hr)) return hr;
    if (stream != kFirstVideoStream) return fail(kInvalidStreamNumber);
    SimRead read;
    bool queued = false;
    std::shared_ptr<const std::vector<uint8_t>> steady;
    bool pace = false;
    {
      std::lock_guard lock(state_->mutex);
      if (shared_->shut_down) {
        t_last_description.clear();
        return hr_from_code(kShutdown);
      }
      auto it = state_->reads.find(shared_->link);
      if (it != state_->reads.end() && !it->second.empty()) {
        read = std::move(it->second.front());
        it->second.erase(it->second.begin());
        queued = true;
      } else if (auto s = state_->steady.find(shared_->link); s != state_->steady.end()) {
        steady = s->second;
      }
      pace = state_->script.pace_frames;
    }
    actual_stream = 0;
    stream_flags = 0;
    // The timestamp follows the frame count, which only rises when a sample is returned, so a read
    // without a sample repeats the next timestamp.
    timestamp = static_cast<int64_t>(frame_index_) * 333333;
    // The read is already dequeued; it counts as blocked until release_blocked_reads is called for
    // this link. Shutdown is not checked again after the wait.
    if (queued && read.blocks) {
      std::unique_lock lock(state_->mutex);
      ++state_->blocked;
      state_->released.wait(lock, [&] { return state_->reads_released[shared_->link]; });
      --state_->blocked;
    }
    if (queued) {
      // A failing scripted result is returned after any wait, with no flags applied.
      if (hr_failed(hr_from_code(read.result))) {
        t_last_description.clear();
        return hr_from_code(read.result);
      }
      stream_flags = read.flags;
      // A queued read without a sample succeeds with only its flags set.
      if (!read.has_sample) return 0;
      // Queued bytes are moved into a shared vector; without them the pattern is rendered at the
      // current size.
      auto bytes = read.bytes ? std::make_shared<const std::vector<uint8_t>>(std::move(*read.bytes)) : pattern();
      sample = std::make_unique<SimSample>(state_, shared_->link, std::move(bytes));
      ++frame_index_;
      return 0;
    }
    // Pacing applies only to non-queued reads, so queued reads return at once.
    if (pace) wait_for_next_frame();
    sample = std::make_unique<SimSample>(state_, shared_->link, steady ? std::move(steady) : pattern());
    ++frame_index_;
    return 0;
  }

 private:
  HResult fail(uint32_t code) {
    t_last_description.clear();
    return hr_from_code(code);
  }
  // Each value is the one chosen by set_current_media_type, or the device default until then.
  uint32_t cur_width() const { return width_.value_or(shared_->device.default_width); }
  uint32_t cur_height() const { return height_.value_or(shared_->device.default_height); }
  uint64_t cur_rate() const {
    return rate_.value_or(uint64_t{shared_->device.default_rate_numerator} << 32 |
                          shared_->device.default_rate_denominator);
  }

  // Tightly packed BGRX, 4 bytes per pixel, so 640x480 gives 1,228,800 bytes; the frame index
  // moves the figure between frames.
  std::shared_ptr<const std::vector<uint8_t>> pattern() {
    const uint32_t w = cur_width(), h = cur_height();
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{w} * h * 4);
    render_test_pattern(*bytes, w, h, std::size_t{w} * 4, frame_index_);
    return bytes;
  }

  void wait_for_next_frame() {
    const uint64_t rate = cur_rate();
    const double num = static_cast<double>(rate >> 32), den = static_cast<double>(rate & 0xFFFFFFFFu);
    // The rate is clamped to 1..240 frames per second, and 30 is used if either part is zero; 30/1
    // gives a period of about 33 ms.
    const double fps = (num > 0 && den > 0) ? std::clamp(num / den, 1.0, 240.0) : 30.0;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto now = std::chrono::steady_clock::now();
    // If the schedule is more than one period behind, it restarts from now instead of returning a
    // burst of frames; the first call starts from a default time point, so it returns at once.
    if (next_frame_ < now - period) next_frame_ = now;
    std::this_thread::sleep_until(next_frame_);
    next_frame_ += period;
  }

  std::shared_ptr<SourceShared> shared_;
  std::optional<uint32_t> width_, height_;
  std::optional<uint64_t> rate_;
  bool output_set_ = false;
  uint64_t frame_index_ = 0;
  std::chrono::steady_clock::time_point next_frame_{};
};

// An activation pre-filled through put, so these attributes cost no recorded calls; its device
// name is the link text.
class SimActivate final : public SimAttributeStore<DeviceActivate> {
 public:
  SimActivate(std::shared_ptr<State> state, SimDevice device)
      : SimAttributeStore(std::move(state), link_text(device)), device_record_(std::move(device)) {
    if (device_record_.name) put(AttributeKey::FriendlyName, *device_record_.name);
    if (device_record_.link) put(AttributeKey::SymbolicLink, *device_record_.link);
    put(AttributeKey::SourceType, kSourceTypeVideoCapture);
  }

  // Each activation makes a new SourceShared copy of the device, so two sources from one
  // activation do not share shutdown state.
  HResult activate_source(std::unique_ptr<MediaSource>& source) override {
    bool null_object = false;
    if (HResult hr = state_->enter(SimCall::ActivateObject, device_, {}, std::nullopt, &null_object); hr_failed(hr))
      return hr;
    if (null_object) return 0;
    auto shared = std::make_shared<SourceShared>();
    shared->device = device_record_;
    shared->link = device_;
    source = std::make_unique<SimSource>(state_, std::move(shared));
    return 0;
  }

 private:
  SimDevice device_record_;
};

}  // namespace

// All such types share one static State across every platform: they count toward its live total,
// not a platform's, and their calls meet its empty script.
std::unique_ptr<MediaType> sim_media_type(std::optional<Guid> subtype) {
  // A private state: such types belong to no platform.
  static const auto loose = std::make_shared<State>();
  auto type = std::make_unique<SimMediaType>(loose, std::string{});
  type->put(AttributeKey::MajorType, kMediaTypeVideo);
  if (subtype) type->put(AttributeKey::Subtype, *subtype);
  return type;
}

SimMediaPlatform::SimMediaPlatform(SimScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

SimMediaPlatform::~SimMediaPlatform() = default;

// Replaces every scripted list with this single list and resets the enumeration count, so the next
// enumeration returns it.
void SimMediaPlatform::set_devices(std::vector<SimDevice> devices) {
  std::lock_guard lock(state_->mutex);
  state_->script.device_lists = {std::move(devices)};
  state_->enumerations = 0;
}

void SimMediaPlatform::add_failure(SimFailure failure) {
  std::lock_guard lock(state_->mutex);
  state_->script.failures.push_back(std::move(failure));
}

// Appended behind any reads still queued for that link.
void SimMediaPlatform::queue_reads(std::string_view link, std::vector<SimRead> reads) {
  std::lock_guard lock(state_->mutex);
  auto& q = state_->reads[std::string(link)];
  for (auto& r : reads) q.push_back(std::move(r));
}

// The flag is set under the lock but notified after it is released; it stays set for the link.
void SimMediaPlatform::release_blocked_reads(std::string_view link) {
  {
    std::lock_guard lock(state_->mutex);
    state_->reads_released[std::string(link)] = true;
  }
  state_->released.notify_all();
}

// Lets a test wait until a read is actually blocked before releasing it.
int SimMediaPlatform::blocked_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocked;
}

void SimMediaPlatform::set_steady_frame(std::string_view link, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->steady[std::string(link)] = std::move(bytes);
}

std::vector<std::string> SimMediaPlatform::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void SimMediaPlatform::clear_calls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

int SimMediaPlatform::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

int SimMediaPlatform::live_objects() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

// The version is logged in hex with the flags in decimal; started rises only on success.
HResult SimMediaPlatform::startup(uint32_t version, uint32_t flags) {
  char detail[32];
  std::snprintf(detail, sizeof detail, "0x%08X %u", static_cast<unsigned>(version), static_cast<unsigned>(flags));
  if (HResult hr = state_->enter(SimCall::Startup, {}, detail); hr_failed(hr)) return hr;
  std::lock_guard lock(state_->mutex);
  ++state_->started;
  return 0;
}

HResult SimMediaPlatform::shutdown() {
  if (HResult hr = state_->enter(SimCall::Shutdown, {}, {}); hr_failed(hr)) return hr;
  std::lock_guard lock(state_->mutex);
  --state_->started;
  return 0;
}

// Only records the call and applies failure rules; nothing else changes.
HResult SimMediaPlatform::co_initialize_multithreaded() { return state_->enter(SimCall::CoInitialize, {}, {}); }

// initial_size only appears in the log line.
HResult SimMediaPlatform::create_attributes(uint32_t initial_size, std::unique_ptr<Attributes>& attributes) {
  bool null_object = false;
  if (HResult hr = state_->enter(SimCall::CreateAttributes, {}, std::to_string(initial_size), std::nullopt,
                                 &null_object);
      hr_failed(hr))
    return hr;
  if (null_object) return 0;
  attributes = std::make_unique<SimAttributes>(state_, std::string{});
  return 0;
}

// Needs a store made by this simulation holding a SourceType GUID, else kInvalidArg after enter;
// the enumeration count advances even when the source type is not video capture, which then yields
// an empty list.
HResult SimMediaPlatform::enum_device_sources(Attributes& attributes,
                                              std::vector<std::unique_ptr<DeviceActivate>>& devices) {
  if (HResult hr = state_->enter(SimCall::EnumDeviceSources, {}, {}); hr_failed(hr)) return hr;
  auto* sim = dynamic_cast<SimAttributes*>(&attributes);
  const auto source_type = sim ? sim->peek<Guid>(AttributeKey::SourceType) : std::nullopt;
  if (!source_type) {
    t_last_description.clear();
    return hr_from_code(kInvalidArg);
  }
  std::vector<SimDevice> list;
  {
    std::lock_guard lock(state_->mutex);
    const auto& lists = state_->script.device_lists;
    if (!lists.empty()) {
      // With two lists, enumeration 0 gets the first, and every later one gets the second.
      list = lists[std::min<std::size_t>(static_cast<std::size_t>(state_->enumerations), lists.size() - 1)];
    }
    ++state_->enumerations;
  }
  devices.clear();
  if (*source_type != kSourceTypeVideoCapture) return 0;
  // Devices are moved out of a copy, so the script keeps its lists; a null_entry device yields a
  // null slot in the result.
  for (SimDevice& d : list) {
    if (d.null_entry) {
      devices.push_back(nullptr);
    } else {
      devices.push_back(std::make_unique<SimActivate>(state_, std::move(d)));
    }
  }
  return 0;
}

// A source not made by this simulation is logged with an empty device and fails with kInvalidArg;
// attributes are not used.
HResult SimMediaPlatform::create_source_reader_from_media_source(MediaSource& source, Attributes* attributes,
                                                                 std::unique_ptr<SourceReader>& reader) {
  auto* sim = dynamic_cast<SimSource*>(&source);
  bool null_object = false;
  if (HResult hr = state_->enter(SimCall::CreateSourceReader, sim ? sim->shared()->link : std::string{}, {},
                                 std::nullopt, &null_object);
      hr_failed(hr))
    return hr;
  if (null_object) return 0;
  (void)attributes;
  if (!sim) {
    t_last_description.clear();
    return hr_from_code(kInvalidArg);
  }
  // The reader shares the source's SourceShared, so shutting the source down makes the reader's
  // later reads fail.
  reader = std::make_unique<SimReader>(state_, sim->shared());
  return 0;
}

HResult SimMediaPlatform::create_media_type(std::unique_ptr<MediaType>& type) {
  bool null_object = false;
  if (HResult hr = state_->enter(SimCall::CreateMediaType, {}, {}, std::nullopt, &null_object); hr_failed(hr))
    return hr;
  if (null_object) return 0;
  type = std::make_unique<SimMediaType>(state_, std::string{});
  return 0;
}

// Returns this thread's description and clears it, so a second call gives an empty string.
std::string SimMediaPlatform::take_error_description() { return std::exchange(t_last_description, {}); }

// Script-supplied messages come first, then a few built-in ones; unknown codes give an empty
// string.
std::string SimMediaPlatform::system_message(HResult code) {
  const uint32_t c = code_of(code);
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->script.system_messages.find(c);
    if (it != state_->script.system_messages.end()) return it->second;
  }
  // A few messages in the form the system gives them, line end included.
  switch (c) {
    case 0: return "The operation completed successfully.\r\n";
    case 0x80070005: return "Access is denied.\r\n";
    case 0x80004005: return "Unspecified error\r\n";
    case 0x80070057: return "The parameter is incorrect.\r\n";
    default: return {};
  }
}

}  // namespace quorrel::media
