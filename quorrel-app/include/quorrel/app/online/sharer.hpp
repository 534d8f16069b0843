#pragma once
// Training pictures on their way to the training service, only with the user's consent.
// The engine hands pictures over with Sharer::offer and never waits: a channel of two jobs
// feeds the thread "quorrel-share", which uploads one picture at a time as a JPEG and keeps
// a small status for the settings page. After a failed upload it pauses for 60 s, after
// the service reported that it is full for three hours; pictures offered meanwhile are lost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/core/channel.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/framework/updater/http_client.hpp"
#include "quorrel/settings/records.hpp"

namespace quorrel {

inline constexpr std::string_view kTrainingPath = "/api/quorrel/training";

// Where pictures go and how: the service's HTTPS address (empty when this build has none)
// and the client that speaks to it.
struct ShareService {
  std::string endpoint;
  std::shared_ptr<const framework::HttpClient> http;
};

// The service of this build (its host is a build setting), over the system's trust store.
ShareService default_share_service();

// Every exchange with the service: 10 s to connect, 20 s in all, a reply of at most 10 MiB.
framework::HttpLimits share_request_limits();

struct SharePicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // four bytes a pixel, rows back to back
};

struct ShareJob {
  std::string install_id;
  SharePicture picture;
  uint64_t consent_epoch = 0;  // jobs of a withdrawn consent are dropped when taken
};

// What the settings page shows of the sharing. `sent` and `full` are those of the last
// successful upload; `error` the text of the last failed one.
class ShareStatus {
 public:
  uint32_t sent() const { return sent_.load(); }
  bool full() const { return full_.load(); }
  std::optional<std::string> error() const;

  void record_success(const UploadReply& reply);
  void record_failure(std::string text);
  // After the uploads were deleted on the service.
  void reset();

 private:
  std::atomic<uint32_t> sent_{0};
  std::atomic<bool> full_{false};
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};

// One upload: the picture as a JPEG of quality 85 (alpha dropped), POSTed with the
// installation and consent headers; the reply must be the service's {"count","full"} object.
Result<UploadReply> upload_training_image(const ShareService& service, std::string_view install_id,
                                          SharePicture picture);

// Asks the service to delete every picture of this installation. Only a 2xx reply is a
// success: a redirect is not followed and counts as a failure.
Result<void> delete_training_images(const ShareService& service, std::string_view install_id);

class Sharer {
 public:
  // The build's service on the real clock.
  Sharer();
  // Starts the thread "quorrel-share"; throws std::runtime_error("share thread: ...") when
  // it cannot be started.
  Sharer(ShareService service, std::shared_ptr<Clock> clock);
  ~Sharer();
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // Copies the picture into a job and queues it without waiting; a full queue, a closed
  // one or a withdrawn consent drops it.
  void offer(std::string_view install_id, std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

  // Consent withdrawn: queued pictures are dropped, an upload under way is waited for (it
  // is bounded by the request limits), and nothing more is taken until consent is given
  // again. When this returns, no picture of the old consent can still reach the service.
  void withdraw_consent();
  void give_consent();
  // True from the start of a withdrawal until consent is given again.
  bool consent_withdrawn() const;

  const ShareStatus& status() const;
  ShareStatus& status();
  const ShareService& service() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<Sender<ShareJob>> jobs_;
};

}  // namespace quorrel
