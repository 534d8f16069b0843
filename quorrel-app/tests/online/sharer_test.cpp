/*
 * Tests the background uploader of training pictures, and the direct upload and delete calls,
 * against a local HTTPS service. The fixture's POST handler records each request and counts
 * uploads that have started. It can hold its answer until the test releases it, so tests can fill
 * the sharer's queue or catch it mid-upload. A ManualClock is advanced by hand to step past the
 * pauses after failures and full answers. status() is polled with eventually() because uploads run
 * on the sharer's own thread.
 */
#include "quorrel/app/online/sharer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "quorrel/core/image_codec.hpp"
#include "quorrel/testing/https_server.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; the share thread works on its own.
bool eventually(const std::function<bool()>& done) {
  // Checks every 2 ms for up to ten seconds, then once more after the deadline, so a late result
  // is still seen.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

std::vector<uint8_t> picture_bytes(uint32_t width, uint32_t height, uint8_t alpha = 255) {
  // Four RGBA bytes per pixel: 64 by 36 gives 9216 bytes.
  std::vector<uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 40;
    rgba[i + 2] = 90;
    rgba[i + 3] = alpha;
  }
  return rgba;
}

// The training service on 127.0.0.1: records each upload and answers with what the test
// set; an upload can be held until the test lets it go.
class TrainingService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's thread: records the request and wakes wait_started, then blocks while
    // hold is set before answering with the current status and body.
    server.routes().Post(std::string(kTrainingPath), [this](const httplib::Request& request, httplib::Response& reply) {
      std::unique_lock lock(mutex);
      uploads.push_back(request);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
      reply.status = status;
      reply.set_content(body, "application/json");
    });
    server.start();
    service = ShareService{server.url(std::string(kTrainingPath)), framework::curl_http_client(server.ca_file())};
  }

  Sharer& sharer() {
    // Created on first use, so tests can set answers and holds before the sharer exists.
    if (!sharer_) sharer_ = std::make_unique<Sharer>(service, clock);
    return *sharer_;
  }
  void offer(uint32_t width = 64, uint32_t height = 36, uint8_t alpha = 255) {
    sharer().offer("0123456789abcdef0123456789abcdef", picture_bytes(width, height, alpha), width, height);
  }
  // An 8 by 8 picture under a chosen install id, so uploads can be told apart afterwards.
  void offer_as(const std::string& install_id) { sharer().offer(install_id, picture_bytes(8, 8), 8, 8); }
  std::vector<std::string> uploaded_ids() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto& upload : uploads) ids.push_back(upload.get_header_value("X-Quorrel-Install"));
    return ids;
  }
  std::size_t upload_count() {
    std::lock_guard lock(mutex);
    return uploads.size();
  }
  void answer(int code, std::string text) {
    std::lock_guard lock(mutex);
    status = code;
    body = std::move(text);
  }
  void set_hold(bool on) {
    std::lock_guard lock(mutex);
    hold = on;
    changed.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    // Waits up to ten seconds for n uploads to reach the handler.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started >= n; }));
  }

  testing::HttpsServer server;
  ShareService service;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<httplib::Request> uploads;
  int started = 0;
  bool hold = false;
  int status = 200;
  // The answer a successful upload gets unless a test sets another.
  std::string body = R"({"count": 1, "full": false})";
  std::unique_ptr<Sharer> sharer_;

  // Releases any held upload first, so the handler can return while the sharer is destroyed and
  // the server stopped.
  void TearDown() override {
    set_hold(false);
    sharer_.reset();
    server.stop();
  }
};

TEST_F(TrainingService, AnUploadIsAJpegOfThePictureWithTheInstallationAndConsentHeaders) {
  answer(200, R"( {"count": 12, "full": false, "note": "extra members are ignored"} )");
  offer(64, 36, 10);  // a picture that is not opaque goes out with its colours unchanged
  // sent() takes the count from the answer, 12 here, not the number of uploads made.
  ASSERT_TRUE(eventually([&] { return sharer().status().sent() == 12; }));
  std::lock_guard lock(mutex);
  const auto& upload = uploads.at(0);
  EXPECT_EQ(upload.get_header_value("X-Quorrel-Install"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(upload.get_header_value("X-Quorrel-Consent"), "2");
  EXPECT_EQ(upload.get_header_value("content-type"), "image/jpeg");
  auto picture = decode_image(std::span(reinterpret_cast<const uint8_t*>(upload.body.data()), upload.body.size()),
                              ImageKind::Jpeg);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 64u);
  EXPECT_EQ(picture->height, 36u);
  // JPEG is lossy, so the colours are compared within 4.
  EXPECT_NEAR(picture->rgba[0], 200, 4);
  EXPECT_NEAR(picture->rgba[1], 40, 4);
  EXPECT_FALSE(sharer().status().full());
  EXPECT_FALSE(sharer().status().error());
}

TEST_F(TrainingService, AllUploadsOfTheThreadShareOneConnection) {
  // Lets one connection carry up to 100 requests, so the four uploads need not reconnect.
  server.routes().set_keep_alive_max_count(100);
  for (uint32_t n = 1; n <= 4; ++n) {
    answer(200, R"({"count": )" + std::to_string(n) + R"(, "full": false})");
    offer();
    ASSERT_TRUE(eventually([&] { return sharer().status().sent() == n; })) << n;
  }
  EXPECT_EQ(upload_count(), 4u);
  // The sharer thread keeps one connection for all four uploads.
  EXPECT_EQ(server.connections(), 1);
  // A deletion has an agent of its own (its answer, here a 404, does not matter).
  (void)delete_training_images(service, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(TrainingService, RepliesOtherThanTheServicesObjectAreFailuresThatKeepTheLastCount) {
  struct Case {
    int status;
    const char* body;
    const char* error_part;
  };
  const Case cases[] = {
      {200, R"({"count": 3})", "full"},
      {200, "not json", ""},
      {200, R"({"count": 3, "full": false} x)", ""},
      {200, R"({"count": 3, "count": 4, "full": false})", "count"},
      {503, R"({"count": 3, "full": false})", "503"},
  };
  // A first success sets the count to 7, which every failure below must keep.
  answer(200, R"({"count": 7, "full": false})");
  offer();
  ASSERT_TRUE(eventually([&] { return sharer().status().sent() == 7; }));
  // An empty error_part matches any text, because find of an empty string returns 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = upload_count();
    answer(c.status, c.body);
    clock->advance(61s);  // past the pause of the previous failure
    offer();
    ASSERT_TRUE(eventually([&] { return sharer().status().error().has_value(); }));
    EXPECT_EQ(upload_count(), before + 1);
    EXPECT_NE(sharer().status().error()->find(c.error_part), std::string::npos) << *sharer().status().error();
    EXPECT_EQ(sharer().status().sent(), 7u);
    EXPECT_FALSE(sharer().status().full());
    // A success clears the error again.
    answer(200, R"({"count": 7, "full": false})");
    clock->advance(61s);
    offer();
    ASSERT_TRUE(eventually([&] { return !sharer().status().error().has_value(); }));
  }
}

TEST_F(TrainingService, AnyStatusBelowFourHundredWithTheServicesObjectIsASuccess) {
  uint32_t count = 10;
  // A redirect status with the service's object also counts as a success, as long as it stays
  // below 400.
  for (const int status : {201, 302, 399}) {
    SCOPED_TRACE(status);
    answer(status, R"({"count": )" + std::to_string(++count) + R"(, "full": false})");
    clock->advance(61s);
    offer();
    ASSERT_TRUE(eventually([&] { return sharer().status().sent() == count; }));
    EXPECT_FALSE(sharer().status().error());
  }
}

TEST_F(TrainingService, AFailurePausesSixtySecondsAndAFullServiceThreeHours) {
  // A failure starts a 60-second pause: at 59 s the offer is dropped, at 61 s it goes out.
  answer(500, "{}");
  offer();
  ASSERT_TRUE(eventually([&] { return sharer().status().error().has_value(); }));
  answer(200, R"({"count": 3000, "full": true})");
  clock->advance(59s);
  offer();  // within the pause: dropped without a request
  clock->advance(2s);
  offer();
  ASSERT_TRUE(eventually([&] { return sharer().status().full(); }));
  EXPECT_EQ(upload_count(), 2u);
  EXPECT_EQ(sharer().status().sent(), 3000u);
  EXPECT_FALSE(sharer().status().error());

  answer(200, R"({"count": 3001, "full": false})");
  // A full answer starts a pause of 10800 s: at 10799 s the offer is dropped, at 10801 s it goes
  // out.
  clock->advance(10'799s);
  offer();  // dropped
  clock->advance(2s);
  offer();
  ASSERT_TRUE(eventually([&] { return sharer().status().sent() == 3001; }));
  offer();  // no pause after a success that is not full
  // Four uploads in all: the failure, the full answer and the two successes.
  ASSERT_TRUE(eventually([&] { return upload_count() == 4; }));
}

TEST_F(TrainingService, WithTwoJobsWaitingAThirdOfferIsDropped) {
  set_hold(true);
  offer();
  // The first job is now held in the handler, so it no longer takes a place in the channel.
  wait_started(1);
  offer();
  offer();
  offer();  // the channel holds two: dropped
  set_hold(false);
  // The held upload and the two queued ones.
  ASSERT_TRUE(eventually([&] { return upload_count() == 3; }));
  // Waits a little longer to show that the dropped offer never goes out.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upload_count(), 3u);
}

TEST_F(TrainingService, WithdrawingWaitsForTheUploadUnderWayAndDropsTheQueuedOnes) {
  answer(200, R"({"count": 5, "full": false})");
  set_hold(true);
  offer();
  wait_started(1);
  offer_as("queued");
  offer_as("queued");
  std::atomic<bool> withdrawn = false;
  // Withdraws on another thread, because the call blocks until the held upload ends.
  std::thread withdraw([&] {
    sharer().withdraw_consent();
    withdrawn = true;
  });
  // The withdrawn flag is set at once, before the call returns.
  ASSERT_TRUE(eventually([&] { return sharer().consent_withdrawn(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(withdrawn) << "the withdrawal must wait for the upload under way";
  set_hold(false);
  withdraw.join();
  // The upload that started before is accounted for before the withdrawal returns.
  EXPECT_EQ(sharer().status().sent(), 5u);
  offer_as("withdrawn");  // no consent now: dropped at once
  sharer().give_consent();
  answer(200, R"({"count": 6, "full": false})");
  // The queued jobs may still be on their way out of the channel, which could refuse a
  // single offer as full: offer until one goes out.
  ASSERT_TRUE(eventually([&] {
    offer_as("later");
    return sharer().status().sent() == 6;
  }));
  const auto ids = uploaded_ids();
  EXPECT_EQ(ids.front(), "0123456789abcdef0123456789abcdef");
  // Every id after the first is "later", so both queued offers were dropped.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], "later") << "nothing of the old consent went out";
}

TEST_F(TrainingService, AnInstallIdWithAControlCharacterFailsBeforeAnythingIsSent) {
  SharePicture picture{4, 4, picture_bytes(4, 4)};
  // A CR LF in the id would add a header line, so the call is refused before any request, with the
  // expected word in its error text.
  auto reply = upload_training_image(service, "abc\r\nX-Other: 1", picture);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Steuerzeichen"), std::string::npos) << reply.error();
  // A tab is allowed, and it goes out as the only upload the server sees.
  auto tab = upload_training_image(service, "abc\tdef", picture);
  EXPECT_TRUE(tab) << tab.error();
  EXPECT_EQ(upload_count(), 1u);
}

TEST(SharerWithoutService, UploadsAndDeletionsFailWithAClearText) {
  // An empty service URL makes both calls fail.
  const ShareService none{"", framework::curl_http_client()};
  auto upload = upload_training_image(none, "id", SharePicture{1, 1, {1, 2, 3, 4}});
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error(), "für Bilder ist in diesem Build kein Dienst eingestellt");
  EXPECT_FALSE(delete_training_images(none, "id"));
}

TEST(SharerWithoutService, APictureWhoseBytesDoNotMatchItsSizeIsRefused) {
  const ShareService any{"https://127.0.0.1:1/api/quorrel/training", framework::curl_http_client()};
  // A 2 by 2 RGBA picture needs 16 bytes, but only 4 are given.
  EXPECT_FALSE(upload_training_image(any, "id", SharePicture{2, 2, {1, 2, 3, 4}}));
}

}  // namespace
}  // namespace quorrel
