#pragma once
// The media platform on Windows: Media Foundation and COM.
#include <memory>

#include "quorrel/capture/media_platform.hpp"

namespace quorrel::media {

#ifdef _WIN32
std::shared_ptr<MediaPlatform> make_mf_media_platform();
#endif

}  // namespace quorrel::media
