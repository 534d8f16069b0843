/*
 * Wraps a media platform so that device enumeration leaves out devices chosen by a predicate, and
 * forwards every other call unchanged. without_own_camera hides devices whose symbolic link or
 * friendly name contains a marker, matched with ASCII case folding. without_camera_except hides
 * every device whose link is not exactly the given one. The marker defaults to
 * QUORREL_OWN_CAMERA_TEXT unless the build defines it.
 */
#include "quorrel/engine/own_camera_filter.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "quorrel/capture/utf16.hpp"

#ifndef QUORREL_OWN_CAMERA_TEXT
#define QUORREL_OWN_CAMERA_TEXT "Quorrel Virtual Camera"
#endif

namespace quorrel {
namespace {

// Folds only ASCII capitals; other bytes, including UTF-8 sequences, must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_folded(std::string_view text, std::string_view marker) {
  // An empty marker matches nothing, so filtering with it hides no device.
  if (marker.empty() || text.size() < marker.size()) return false;
  const auto hit = std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                               [](char a, char b) { return lower(a) == lower(b); });
  return hit != text.end();
}

std::string read_text(media::Attributes& device, media::AttributeKey key) {
  std::u16string raw;
  // A failed read or a failed UTF-16 conversion gives an empty string, which never contains a
  // non-empty marker but differs from any non-empty link.
  if (hr_failed(device.get_allocated_string(key, raw))) return {};
  return utf16_to_utf8(raw).value_or(std::string{});
}

class FilteredPlatform final : public media::MediaPlatform {
 public:
  using Hide = std::function<bool(const std::string& link, const std::string& name)>;
  FilteredPlatform(std::shared_ptr<media::MediaPlatform> inner, Hide hide)
      : inner_(std::move(inner)), hide_(std::move(hide)) {}

  HResult startup(uint32_t version, uint32_t flags) override { return inner_->startup(version, flags); }
  HResult shutdown() override { return inner_->shutdown(); }
  HResult co_initialize_multithreaded() override { return inner_->co_initialize_multithreaded(); }
  HResult create_attributes(uint32_t initial_size, std::unique_ptr<media::Attributes>& attributes) override {
    return inner_->create_attributes(initial_size, attributes);
  }
  HResult enum_device_sources(media::Attributes& attributes,
                              std::vector<std::unique_ptr<media::DeviceActivate>>& devices) override {
    const HResult hr = inner_->enum_device_sources(attributes, devices);
    // On failure the list is returned as the inner platform left it, with no filtering.
    if (hr_failed(hr)) return hr;
    std::erase_if(devices, [&](const std::unique_ptr<media::DeviceActivate>& device) {
      // Null entries are kept; each other device is hidden when the predicate returns true.
      return device && hide_(read_text(*device, media::AttributeKey::SymbolicLink),
                             read_text(*device, media::AttributeKey::FriendlyName));
    });
    return hr;
  }
  HResult create_source_reader_from_media_source(media::MediaSource& source, media::Attributes* attributes,
                                                 std::unique_ptr<media::SourceReader>& reader) override {
    return inner_->create_source_reader_from_media_source(source, attributes, reader);
  }
  HResult create_media_type(std::unique_ptr<media::MediaType>& type) override {
    return inner_->create_media_type(type);
  }
  std::string take_error_description() override { return inner_->take_error_description(); }
  std::string system_message(HResult code) override { return inner_->system_message(code); }

 private:
  std::shared_ptr<media::MediaPlatform> inner_;
  Hide hide_;
};

}  // namespace

std::string_view own_camera_text() { return QUORREL_OWN_CAMERA_TEXT; }

bool is_own_camera(std::string_view link, std::string_view name, std::string_view marker) {
  // True when either the link or the name contains the marker, ignoring ASCII case.
  return contains_folded(link, marker) || contains_folded(name, marker);
}

std::shared_ptr<media::MediaPlatform> without_own_camera(std::shared_ptr<media::MediaPlatform> platform,
                                                         std::string marker) {
  return std::make_shared<FilteredPlatform>(
      std::move(platform),
      [marker = std::move(marker)](const std::string& link, const std::string& name) {
        return is_own_camera(link, name, marker);
      });
}

std::shared_ptr<media::MediaPlatform> without_camera_except(std::shared_ptr<media::MediaPlatform> platform,
                                                            std::string link) {
  return std::make_shared<FilteredPlatform>(
      std::move(platform), [link = std::move(link)](const std::string& other, const std::string&) {
        // An exact, case-sensitive comparison of links; the friendly name is ignored.
        return other != link;
      });
}

}  // namespace quorrel
