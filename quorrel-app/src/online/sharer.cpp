/*
 * Uploads training pictures from one detached background thread to an HTTPS endpoint fixed at
 * build time. offer copies a picture into a job and passes it with try_send, ignoring whether it
 * was taken. The worker encodes each job as JPEG, POSTs it, pauses after failures or a full reply,
 * and records the outcome in ShareStatus. Consent is guarded by an accepting flag and an epoch
 * counter shared with the thread. withdraw_consent bumps the epoch under the upload mutex, so it
 * waits for an upload already under way.
 */
#include "quorrel/app/online/sharer.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quorrel/app/shell/build_settings.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

namespace {

using namespace std::chrono_literals;

constexpr int kJpegQuality = 85;
constexpr std::string_view kConsentVersion = "2";
constexpr auto kPauseAfterFailure = 60s;
constexpr auto kPauseWhenFull = 10'800s;

std::string status_text(long status) { return "Server antwortete mit HTTP-Status " + std::to_string(status); }

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ShareService default_share_service() {
  // An empty build host leaves the endpoint empty, and uploads and deletions then fail with the
  // no-service message without sending anything.
  const std::string host = QUORREL_BUILD_SHARE_HOST;
  return ShareService{host.empty() ? std::string() : "https://" + host + std::string(kTrainingPath),
                      framework::curl_http_client()};
}

framework::HttpLimits share_request_limits() {
  // 10u << 20 allows a response body of up to 10 MiB.
  return framework::HttpLimits{.connect_timeout = 10s, .total_timeout = 20s, .max_body_bytes = 10u << 20};
}

std::optional<std::string> ShareStatus::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

// sent_ takes the server's count as it is instead of adding to it, and a success clears the last
// error.
void ShareStatus::record_success(const UploadReply& reply) {
  sent_.store(reply.count);
  full_.store(reply.full);
  std::lock_guard lock(error_mutex_);
  error_.reset();
}

void ShareStatus::record_failure(std::string text) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(text);
}

void ShareStatus::reset() {
  sent_.store(0);
  full_.store(false);
  std::lock_guard lock(error_mutex_);
  error_.reset();
}

Result<UploadReply> upload_training_image(const ShareService& service, std::string_view install_id,
                                          SharePicture picture) {
  if (service.endpoint.empty() || !service.http) return fail("für Bilder ist in diesem Build kein Dienst eingestellt");
  // Example: a 640×480 picture needs 640·480·4 = 1,228,800 bytes; the product is taken in size_t.
  if (picture.rgba.size() != std::size_t(picture.width) * picture.height * 4) {
    return fail("Bild hat nicht die Größe " + std::to_string(picture.width) + "×" + std::to_string(picture.height));
  }
  JpegEncoder encoder;
  auto jpeg = encoder.encode(picture.rgba, picture.width, picture.height, 4, kJpegQuality);
  // The pixels are released as soon as they are encoded, before the network round trip.
  picture.rgba = {};
  if (!jpeg) return fail(jpeg.error());

  framework::HttpRequest request;
  request.method = "POST";
  request.url = service.endpoint;
  request.headers = {{"X-Quorrel-Install", std::string(install_id)},
                     {"X-Quorrel-Consent", std::string(kConsentVersion)},
                     {"content-type", "image/jpeg"}};
  request.body = std::move(*jpeg);
  // Redirects are not followed, so the picture and the install id are sent only to the configured
  // endpoint.
  request.follow_redirects = false;
  auto response = service.http->send(request, share_request_limits());
  if (!response) return fail(response.error());
  // Any status below 400 counts as accepted, and its body must then parse as an upload reply; the
  // deletion below accepts only 2xx.
  if (response->status >= 400) return fail(status_text(response->status));
  return parse_upload_reply(as_text(response->body));
}

Result<void> delete_training_images(const ShareService& service, std::string_view install_id) {
  if (service.endpoint.empty() || !service.http) return fail("für Bilder ist in diesem Build kein Dienst eingestellt");
  framework::HttpRequest request;
  request.method = "DELETE";
  request.url = service.endpoint;
  request.headers = {{"X-Quorrel-Install", std::string(install_id)}};
  request.follow_redirects = false;
  auto response = service.http->send(request, share_request_limits());
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status >= 300) return fail(status_text(response->status));
  return {};
}

// Owned jointly by the Sharer and its thread through shared_ptr, so it lasts as long as either of
// them.
struct Sharer::Shared {
  ShareService service;
  std::shared_ptr<Clock> clock;
  ShareStatus status;
  // Held for each upload and by a withdrawal, so that a withdrawal waits for the upload
  // under way and a job of the old consent is recognised when it is taken.
  std::mutex upload_mutex;
  std::atomic<uint64_t> consent_epoch{0};
  std::atomic<bool> accepting{true};
};

namespace {

void share_worker(Receiver<ShareJob> jobs, const ShareService& shared_service, Clock& clock, ShareStatus& status,
                  std::mutex& upload_mutex, const std::atomic<uint64_t>& consent_epoch,
                  const std::atomic<bool>& accepting) {
  // One agent for the thread's life: uploads every few seconds reuse its connection
  // instead of a new TLS handshake each time.
  ShareService service{shared_service.endpoint, shared_service.http ? shared_service.http->agent() : nullptr};
  // Jobs that arrive before this instant are dropped.
  Clock::Instant pause_end = Clock::Instant::min();
  while (auto job = jobs.recv()) {
    std::lock_guard upload(upload_mutex);
    // Checked under the upload mutex: a job stamped with an older epoch was offered before a
    // withdrawal, and it is dropped even if consent has since been given again.
    if (!accepting.load() || job->consent_epoch != consent_epoch.load()) continue;
    // Jobs that arrive during a pause are discarded, not kept for later.
    if (clock.now() < pause_end) continue;
    auto reply = upload_training_image(service, job->install_id, std::move(job->picture));
    if (!reply) {
      pause_end = clock.now() + kPauseAfterFailure;
      log_line("Bilder senden fehlgeschlagen: " + reply.error());
      status.record_failure(reply.error());
      continue;
    }
    // A reply saying full pauses uploads for 10,800 s (three hours); any other success ends the
    // pause at once.
    pause_end = reply->full ? clock.now() + kPauseWhenFull : Clock::Instant::min();
    status.record_success(*reply);
  }
}

}  // namespace

// The system clock is wrapped in a shared_ptr whose deleter does nothing, because the Sharer does
// not own that clock.
Sharer::Sharer() : Sharer(default_share_service(), std::shared_ptr<Clock>(&system_clock(), [](Clock*) {})) {}

Sharer::Sharer(ShareService service, std::shared_ptr<Clock> clock) : shared_(std::make_shared<Shared>()) {
  shared_->service = std::move(service);
  shared_->clock = std::move(clock);
  auto [sender, receiver] = make_channel<ShareJob>(2);
  jobs_.emplace(std::move(sender));
  try {
    // The thread keeps its own reference to what it uses and ends once the channel is
    // closed and empty; nobody waits for it.
    spawn_named("quorrel-share", [receiver = std::make_shared<Receiver<ShareJob>>(std::move(receiver)),
                                  shared = shared_]() mutable {
      share_worker(std::move(*receiver), shared->service, *shared->clock, shared->status, shared->upload_mutex,
                   shared->consent_epoch, shared->accepting);
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot be started makes the constructor throw runtime_error.
    throw std::runtime_error(std::string("share thread: ") + e.what());
  }
}

Sharer::~Sharer() = default;

void Sharer::offer(std::string_view install_id, std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  // The epoch is read before the accepting flag. A job that passes the flag just before a
  // withdrawal therefore carries the old epoch, and the worker drops it.
  const uint64_t epoch = shared_->consent_epoch.load();
  if (!shared_->accepting.load()) return;
  ShareJob job{std::string(install_id), SharePicture{width, height, {rgba.begin(), rgba.end()}}, epoch};
  (void)jobs_->try_send(std::move(job));
}

// First stops new offers, then takes the upload mutex and waits for any upload under way, then
// bumps the epoch so that queued jobs are skipped.
void Sharer::withdraw_consent() {
  shared_->accepting.store(false);
  std::lock_guard upload(shared_->upload_mutex);
  shared_->consent_epoch.fetch_add(1);
}

// Only reopens accepting; the epoch stays as it is, so jobs offered before the last withdrawal
// remain stale.
void Sharer::give_consent() { shared_->accepting.store(true); }

bool Sharer::consent_withdrawn() const { return !shared_->accepting.load(); }

const ShareStatus& Sharer::status() const { return shared_->status; }
ShareStatus& Sharer::status() { return shared_->status; }
const ShareService& Sharer::service() const { return shared_->service; }

}  // namespace quorrel
