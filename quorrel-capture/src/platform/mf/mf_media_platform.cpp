// Media Foundation behind the media-platform interface. Each wrapper owns one COM
// reference and releases it when dropped; out parameters are filled only with objects the
// platform really returned, so "success without an object" reaches the caller as such.
#ifdef _WIN32

#include "platform/mf/mf_media_platform.hpp"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mfreadwrite.h>

#include <cstring>
#include <string>
#include <utility>

namespace quorrel::media {
namespace {

// Returned when a wrapper from another platform is passed in, so no foreign object is cast to a
// Media Foundation wrapper.
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057L);

// One owned COM reference.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over the reference p already holds, without adding one; the destructor releases it.
  explicit Com(T* p) : p_(p) {}
  ~Com() { reset(); }
  // A move leaves the source empty, so exactly one wrapper releases a given reference.
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  void reset() {
    // The pointer is cleared before Release runs.
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Serves COM out parameters: any held reference is released first, so writing a new pointer into
  // the slot doesn't leak the old one.
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Copies field by field between the portable Guid and the Windows GUID; Data4 is eight bytes.
GUID to_guid(const Guid& g) {
  GUID r;
  r.Data1 = g.data1;
  r.Data2 = g.data2;
  r.Data3 = g.data3;
  std::memcpy(r.Data4, g.data4, 8);
  return r;
}

Guid from_guid(const GUID& g) {
  Guid r;
  r.data1 = g.Data1;
  r.data2 = g.Data2;
  r.data3 = g.Data3;
  std::memcpy(r.data4, g.Data4, 8);
  return r;
}

// Maps each portable key to its Media Foundation attribute GUID; a value outside the enum gives
// GUID_NULL.
const GUID& key_guid(AttributeKey key) {
  switch (key) {
    case AttributeKey::SourceType: return MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE;
    case AttributeKey::FriendlyName: return MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME;
    case AttributeKey::SymbolicLink: return MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK;
    case AttributeKey::EnableAdvancedVideoProcessing: return MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING;
    case AttributeKey::EnableVideoProcessing: return MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING;
    case AttributeKey::LowLatency: return MF_LOW_LATENCY;
    case AttributeKey::MajorType: return MF_MT_MAJOR_TYPE;
    case AttributeKey::Subtype: return MF_MT_SUBTYPE;
    case AttributeKey::FrameSize: return MF_MT_FRAME_SIZE;
    case AttributeKey::FrameRate: return MF_MT_FRAME_RATE;
  }
  return GUID_NULL;
}

// Uses two calls: the first measures the UTF-8 size, the second fills the string. length counts
// UTF-16 units without a terminator, so the result has no trailing NUL. A nonpositive length or a
// failed measure gives an empty string.
std::string wide_to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The attribute calls over any interface that is an IMFAttributes.
template <class Base, class I>
class MfAttributeStore : public Base {
 public:
  // Takes ownership of the COM reference.
  explicit MfAttributeStore(Com<I> object) : object_(std::move(object)) {}

  HResult set_guid(AttributeKey key, const Guid& value) override {
    const GUID v = to_guid(value);
    return object_->SetGUID(key_guid(key), v);
  }
  // value is written only on success, so a failed read leaves the caller's value unchanged;
  // get_uint64 follows the same rule.
  HResult get_guid(AttributeKey key, Guid& value) override {
    GUID v{};
    const HRESULT hr = object_->GetGUID(key_guid(key), &v);
    if (SUCCEEDED(hr)) value = from_guid(v);
    return hr;
  }
  HResult set_uint32(AttributeKey key, uint32_t value) override { return object_->SetUINT32(key_guid(key), value); }
  HResult set_uint64(AttributeKey key, uint64_t value) override { return object_->SetUINT64(key_guid(key), value); }
  HResult get_uint64(AttributeKey key, uint64_t& value) override {
    UINT64 v = 0;
    const HRESULT hr = object_->GetUINT64(key_guid(key), &v);
    if (SUCCEEDED(hr)) value = v;
    return hr;
  }
  // Copies length UTF-16 units, a count that excludes the terminator. The COM-allocated text is
  // freed whenever it was handed back, even if the call failed.
  HResult get_allocated_string(AttributeKey key, std::u16string& value) override {
    LPWSTR text = nullptr;
    UINT32 length = 0;
    const HRESULT hr = object_->GetAllocatedString(key_guid(key), &text, &length);
    if (SUCCEEDED(hr) && text) {
      static_assert(sizeof(wchar_t) == sizeof(char16_t));
      value.assign(reinterpret_cast<const char16_t*>(text), length);
    }
    if (text) CoTaskMemFree(text);
    return hr;
  }

  // Exposes the raw interface for platform calls that need it, while ownership stays with the
  // wrapper.
  I* raw() const { return object_.get(); }

 protected:
  Com<I> object_;
};

using MfAttributes = MfAttributeStore<Attributes, IMFAttributes>;
using MfMediaType = MfAttributeStore<MediaType, IMFMediaType>;

class MfSource final : public MediaSource {
 public:
  explicit MfSource(Com<IMFMediaSource> source) : source_(std::move(source)) {}
  HResult shutdown() override { return source_->Shutdown(); }
  IMFMediaSource* raw() const { return source_.get(); }

 private:
  Com<IMFMediaSource> source_;
};

class MfActivate final : public MfAttributeStore<DeviceActivate, IMFActivate> {
 public:
  using MfAttributeStore::MfAttributeStore;
  // source is set only when activation succeeds and yields an object, so success with nothing
  // returned leaves it empty for the caller to catch.
  HResult activate_source(std::unique_ptr<MediaSource>& source) override {
    Com<IMFMediaSource> s;
    const HRESULT hr = object_->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(s.put()));
    if (SUCCEEDED(hr) && s) source = std::make_unique<MfSource>(std::move(s));
    return hr;
  }
};

class MfBuffer final : public MediaBuffer {
 public:
  explicit MfBuffer(Com<IMFMediaBuffer> buffer) : buffer_(std::move(buffer)) {}
  // The out parameters change only on a successful lock.
  HResult lock(uint8_t*& data, uint32_t& max_length, uint32_t& current_length) override {
    BYTE* p = nullptr;
    DWORD max = 0, cur = 0;
    const HRESULT hr = buffer_->Lock(&p, &max, &cur);
    if (SUCCEEDED(hr)) {
      data = p;
      max_length = max;
      current_length = cur;
    }
    return hr;
  }
  // Each successful lock needs exactly one unlock; read_frame pairs them through LockedBuffer.
  HResult unlock() override { return buffer_->Unlock(); }

 private:
  Com<IMFMediaBuffer> buffer_;
};

class MfSample final : public MediaSample {
 public:
  explicit MfSample(Com<IMFSample> sample) : sample_(std::move(sample)) {}
  // On success the sample's data comes back as one MfBuffer.
  HResult convert_to_contiguous_buffer(std::unique_ptr<MediaBuffer>& buffer) override {
    Com<IMFMediaBuffer> b;
    const HRESULT hr = sample_->ConvertToContiguousBuffer(b.put());
    if (SUCCEEDED(hr) && b) buffer = std::make_unique<MfBuffer>(std::move(b));
    return hr;
  }

 private:
  Com<IMFSample> sample_;
};

class MfReader final : public SourceReader {
 public:
  explicit MfReader(Com<IMFSourceReader> reader) : reader_(std::move(reader)) {}

  // Returns the native type at index; past the last one the reader reports failure, which ends the
  // walk in read_native_formats.
  HResult get_native_media_type(uint32_t stream, uint32_t index, std::unique_ptr<MediaType>& type) override {
    Com<IMFMediaType> t;
    const HRESULT hr = reader_->GetNativeMediaType(stream, index, t.put());
    if (SUCCEEDED(hr) && t) type = std::make_unique<MfMediaType>(std::move(t));
    return hr;
  }
  HResult set_current_media_type(uint32_t stream, MediaType& type) override {
    // Only types made by this platform are accepted; anything else gets kInvalidArg.
    auto* mf = dynamic_cast<MfMediaType*>(&type);
    if (!mf) return kInvalidArg;
    // The second argument is reserved and must be null.
    return reader_->SetCurrentMediaType(stream, nullptr, mf->raw());
  }
  HResult get_current_media_type(uint32_t stream, std::unique_ptr<MediaType>& type) override {
    Com<IMFMediaType> t;
    const HRESULT hr = reader_->GetCurrentMediaType(stream, t.put());
    if (SUCCEEDED(hr) && t) type = std::make_unique<MfMediaType>(std::move(t));
    return hr;
  }
  // The stream index, flags and timestamp are copied out even when the call fails. sample is set
  // only when one came back, so a tick or end of stream without a sample leaves it empty.
  HResult read_sample(uint32_t stream, uint32_t control_flags, uint32_t& actual_stream, uint32_t& stream_flags,
                      int64_t& timestamp, std::unique_ptr<MediaSample>& sample) override {
    DWORD actual = 0, flags = 0;
    LONGLONG ts = 0;
    Com<IMFSample> s;
    const HRESULT hr = reader_->ReadSample(stream, control_flags, &actual, &flags, &ts, s.put());
    actual_stream = actual;
    stream_flags = flags;
    timestamp = ts;
    if (SUCCEEDED(hr) && s) sample = std::make_unique<MfSample>(std::move(s));
    return hr;
  }

 private:
  Com<IMFSourceReader> reader_;
};

class MfPlatform final : public MediaPlatform {
 public:
  HResult startup(uint32_t version, uint32_t flags) override { return MFStartup(version, flags); }
  HResult shutdown() override { return MFShutdown(); }
  // Returns the raw result: a thread already in the multithreaded apartment gets S_FALSE, which
  // still counts as success.
  HResult co_initialize_multithreaded() override { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

  HResult create_attributes(uint32_t initial_size, std::unique_ptr<Attributes>& attributes) override {
    Com<IMFAttributes> a;
    const HRESULT hr = MFCreateAttributes(a.put(), initial_size);
    if (SUCCEEDED(hr) && a) attributes = std::make_unique<MfAttributes>(std::move(a));
    return hr;
  }

  // On failure devices is left untouched. On success it is cleared and refilled with one entry per
  // returned device, with null entries kept as null so the count matches. The array is freed here,
  // while each element's reference passes to its wrapper.
  HResult enum_device_sources(Attributes& attributes, std::vector<std::unique_ptr<DeviceActivate>>& devices) override {
    auto* mf = dynamic_cast<MfAttributes*>(&attributes);
    if (!mf) return kInvalidArg;
    IMFActivate** array = nullptr;
    UINT32 count = 0;
    const HRESULT hr = MFEnumDeviceSources(mf->raw(), &array, &count);
    if (FAILED(hr)) return hr;
    devices.clear();
    if (array) {
      devices.reserve(count);
      for (UINT32 i = 0; i < count; ++i) {
        // The array's reference moves into the wrapper.
        if (array[i]) {
          devices.push_back(std::make_unique<MfActivate>(Com<IMFActivate>(array[i])));
        } else {
          devices.push_back(nullptr);
        }
      }
      CoTaskMemFree(array);
    }
    return hr;
  }

  // Both wrappers must come from this platform. attributes may be null, which creates the reader
  // without attributes.
  HResult create_source_reader_from_media_source(MediaSource& source, Attributes* attributes,
                                                 std::unique_ptr<SourceReader>& reader) override {
    auto* src = dynamic_cast<MfSource*>(&source);
    if (!src) return kInvalidArg;
    IMFAttributes* attrs = nullptr;
    if (attributes) {
      auto* mf = dynamic_cast<MfAttributes*>(attributes);
      if (!mf) return kInvalidArg;
      attrs = mf->raw();
    }
    Com<IMFSourceReader> r;
    const HRESULT hr = MFCreateSourceReaderFromMediaSource(src->raw(), attrs, r.put());
    if (SUCCEEDED(hr) && r) reader = std::make_unique<MfReader>(std::move(r));
    return hr;
  }

  HResult create_media_type(std::unique_ptr<MediaType>& type) override {
    Com<IMFMediaType> t;
    const HRESULT hr = MFCreateMediaType(t.put());
    if (SUCCEEDED(hr) && t) type = std::make_unique<MfMediaType>(std::move(t));
    return hr;
  }

  // GetErrorInfo hands over the thread's current error object and clears it, so a description can
  // be taken only once. Any result other than S_OK, including S_FALSE for none, gives an empty
  // string.
  std::string take_error_description() override {
    Com<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    BSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(info->GetDescription(&text)) && text) {
      // SysStringLen gives the length without the terminator.
      out = wide_to_utf8(text, static_cast<int>(SysStringLen(text)));
    }
    if (text) SysFreeString(text);
    return out;
  }

  // Looks up the system text for code in a buffer the call allocates, which LocalFree then
  // releases. n is the character count, so no terminator is converted, and an unknown code gives
  // an empty string.
  std::string system_message(HResult code) override {
    LPWSTR buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string out;
    if (n > 0 && buffer) out = wide_to_utf8(buffer, static_cast<int>(n));
    if (buffer) LocalFree(buffer);
    return out;
  }
};

}  // namespace

// Each call makes a new platform object; default_media_platform keeps a single one.
std::shared_ptr<MediaPlatform> make_mf_media_platform() { return std::make_shared<MfPlatform>(); }

}  // namespace quorrel::media

#endif  // _WIN32
