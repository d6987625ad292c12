/*
 * Tests ThumbnailWorker by calling step directly with a manual clock, a FakeDisplayImageSource and
 * a FakeHost. FakeHost hands out stamps built from facts the tests can change plus the clock's
 * time, and it records the frames it sends. Each test queues items, drains them with step(0ms),
 * then checks the frames, the capture count and the logged messages. The last test runs the
 * worker's own thread.
 */
#include "kivo/thumbnails/thumbnail_worker.hpp"

#include <gtest/gtest.h>

#include "kivo/core/log.hpp"
#include "kivo/core/testing/manual_clock.hpp"
#include "kivo/testing/eventually.hpp"
#include "kivo/thumbnails/testing/fake_display_image_source.hpp"

namespace kivo::thumbnails {
namespace {

using namespace std::chrono_literals;
using Frame = protocol::BulkFrame::DisplayThumbnail;
using testing::ManualClock;

// The agent's side: facts a test changes, and the frames "sent".
class FakeHost final : public ThumbnailHost {
 public:
  explicit FakeHost(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  // Arrival comes from the clock at each call, so advancing the clock ages a request made earlier
  // while its other facts still match.
  ThumbnailStamp stamp_now() override {
    std::lock_guard lock(mutex_);
    ThumbnailStamp now = facts_;
    now.arrived = clock_->now();
    return now;
  }
  // With no socket it returns false, which the worker logs as a dropped response. Any frame that
  // is not a DisplayThumbnail would throw in std::get.
  Result<bool> send(const protocol::BulkFrame& frame) override {
    std::lock_guard lock(mutex_);
    if (!socket_) return false;
    sent_.push_back(std::get<Frame>(frame.value));
    return true;
  }

  void set_capture_epoch(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    facts_.capture_epoch = epoch;
  }
  void set_socket(bool present) {
    std::lock_guard lock(mutex_);
    socket_ = present;
  }
  std::vector<Frame> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  // Holds routes {{1, 1}}, agent generation 1, capture epoch 0 and screen access on. stamp_now
  // fills in the arrival time.
  ThumbnailStamp facts_{HostRouteList{{1, 1}}, {}, 1, 0, true};
  bool socket_ = true;
  std::vector<Frame> sent_;
};

class ThumbnailWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->set_display(1, FakeDisplayImageSource::Solid{64, 48, 0x808080});
    source_->set_display(2, FakeDisplayImageSource::Nothing{});
    source_->set_display(3, FakeDisplayImageSource::Failure{"gone"});
  }

  // A request made now, under the host's facts.
  ThumbnailRequest request(std::uint64_t id, std::uint32_t display) {
    // Carries the host's current facts. The 5 comes back as each frame's index.
    return ThumbnailRequest{host_->stamp_now(), id, display, 5};
  }
  bool logged(std::string_view message) const {
    for (const log::CapturedEvent& event : logs_.events()) {
      if (event.message == message) return true;
    }
    return false;
  }
  // Runs passes until the queue is empty.
  void drain() {
    // With waits that expire at once, step(0ms) returns false as soon as the queue is empty, so
    // this loop ends.
    while (worker_.step(0ms)) {
    }
  }
  // Gives "image" for a frame that carries a picture, so it never matches a failure code.
  static std::string code_of(const Frame& frame) {
    const auto* failure = std::get_if<protocol::BulkFrame::ThumbnailFailure>(&frame.result);
    return failure ? failure->code : "image";
  }

  std::shared_ptr<ManualClock> clock_ = ManualClock::make(ManualClock::Waits::kExpireAtOnce);
  std::shared_ptr<ThumbnailQueue> queue_ = std::make_shared<ThumbnailQueue>(clock_);
  std::shared_ptr<FakeDisplayImageSource> source_ = std::make_shared<FakeDisplayImageSource>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>(clock_);
  // Declared after the queue, source and host it is built from, so they exist when it is
  // constructed. It is destroyed before them, so its destructor stops the thread while they still
  // exist.
  ThumbnailWorker worker_{queue_, source_, host_};
  log::ScopedCapture logs_;
};

TEST_F(ThumbnailWorkerTest, EachOutcomeGoesOutAsAFrame) {
  // Displays 1, 2 and 3 give an image, nothing and a failure. Their frames come out in queue order
  // as an image, kEmptyCode and kCaptureFailedCode.
  ASSERT_TRUE(queue_->queue_request(request(11, 1)));
  ASSERT_TRUE(queue_->queue_request(request(12, 2)));
  ASSERT_TRUE(queue_->queue_request(request(13, 3)));
  drain();

  const std::vector<Frame> sent = host_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request_id, 11u);
  EXPECT_EQ(sent[0].display_id, 1u);
  EXPECT_EQ(sent[0].index, 5u);
  const auto& image = std::get<protocol::BulkFrame::ThumbnailImage>(sent[0].result);
  EXPECT_EQ(image.jpeg.at(0), 0xff);
  EXPECT_EQ(code_of(sent[1]), kEmptyCode);
  EXPECT_EQ(code_of(sent[2]), kCaptureFailedCode);
  EXPECT_TRUE(logged("display thumbnail capture failed"));
}

TEST_F(ThumbnailWorkerTest, StaleRequestsProduceNothing) {
  // Too old when the worker reaches it: not even captured.
  ASSERT_TRUE(queue_->queue_request(request(21, 1)));
  // One millisecond past the 10s limit makes request 21 stale before it is captured.
  clock_->advance(10s + 1ms);
  drain();
  EXPECT_EQ(source_->captures(), 0u);
  EXPECT_TRUE(logged("dropped stale display thumbnail request before capture"));

  // A capture started while it was current, ended after a capture start.
  source_->set_before_capture([&](std::uint32_t) { host_->set_capture_epoch(1); });
  ASSERT_TRUE(queue_->queue_request(request(22, 1)));
  drain();
  EXPECT_EQ(source_->captures(), 1u);
  EXPECT_TRUE(logged("dropped stale display thumbnail request after capture"));

  // A failure made under the old epoch.
  source_->set_before_capture(nullptr);
  ThumbnailRequest old = request(23, 1);
  // Stamped with epoch 0 while the host is now at 1, so this failure is dropped when it is taken.
  old.stamp.capture_epoch = 0;
  ASSERT_TRUE(queue_->queue_failure(old, "agent.host_route"));
  drain();
  EXPECT_TRUE(host_->sent().empty());

  // The display is free again after each of them.
  ASSERT_TRUE(queue_->queue_request(request(24, 1)));
  drain();
  ASSERT_EQ(host_->sent().size(), 1u);
  EXPECT_EQ(host_->sent()[0].request_id, 24u);
}

TEST_F(ThumbnailWorkerTest, WithoutABulkSocketTheOutcomeIsDropped) {
  host_->set_socket(false);
  ASSERT_TRUE(queue_->queue_request(request(31, 1)));
  drain();
  EXPECT_TRUE(logged("dropped thumbnail response because bulk fd is unavailable"));
  // The socket is restored before sent() is checked, which shows the dropped frame was not kept to
  // send later.
  host_->set_socket(true);
  EXPECT_TRUE(host_->sent().empty());
}

TEST_F(ThumbnailWorkerTest, TheThreadAnswersUntilStopped) {
  // Waits now last until the clock is advanced, and the clock never moves here, so the thread must
  // be woken by the queued request.
  clock_->set_waits(ManualClock::Waits::kUntilAdvanced);
  ASSERT_TRUE(worker_.start());
  ASSERT_TRUE(queue_->queue_request(request(41, 1)));
  EXPECT_TRUE(kivo::testing::eventually([&] { return host_->sent().size() == 1; }));
  worker_.stop();
}

}  // namespace
}  // namespace kivo::thumbnails
