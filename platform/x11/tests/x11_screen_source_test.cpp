/*
 * Tests the X11 screen source against its own Xvfb server at 1280x720, depth 24. The tests cover
 * listing the display and client windows, streaming the display or one window, complete versus
 * idle frames, the minimum frame interval, damage reporting, resizes, and the errors that follow
 * when the server or a window disappears. Painter is a second xcb client that draws, makes windows
 * and reads the root back; Recorder is the stream output that turns each sample into a Frame under
 * a mutex and wakes waiters through a condition variable. The fixture starts Xvfb and the Painter
 * in SetUp, and its start helper creates a stream, adds screen and audio outputs and waits for
 * start_capture through complete(). Two tests drive the source through capture::CaptureStream
 * instead and poll take_frame.
 */
#include "kivo/x11/x11_screen_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/capture/capture_stream.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::x11 {
namespace {

using namespace std::chrono_literals;
using capture::FrameStatus;
using testing::XvfbServer;

// Upper bound for every wait on the recorder or on a completion, so a test whose event never comes
// fails instead of hanging.
constexpr auto kEventTimeout = 10s;

// Deleter that lets the Painter's unique_ptr close its xcb connection.
struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The B, G, R bytes of every pixel of a BGRX picture (X leaves the fourth
// byte undefined).
std::vector<std::uint8_t> bgr_of(const std::uint8_t* data, std::uint32_t width,
                                 std::uint32_t height, std::size_t stride) {
  std::vector<std::uint8_t> bgr;
  // width is widened to size_t before multiplying, so 1280 * 720 * 3 = 2764800 is computed in
  // size_t.
  bgr.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows start stride bytes apart, so any padding past width * 4 bytes in a row is skipped.
    const std::uint8_t* row = data + y * stride;
    // Copies bytes 0..2 of each 4-byte pixel; a 2x1 picture gives 6 bytes.
    for (std::uint32_t x = 0; x < width; ++x) bgr.insert(bgr.end(), row + x * 4, row + x * 4 + 3);
  }
  return bgr;
}

// A client of the test's own, to draw and to make windows.
class Painter {
 public:
  // xcb_connect hands back a connection object even when it fails; ok() is how callers learn of
  // the failure.
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    gc_ = xcb_generate_id(c_.get());
    // A GC with default values; each fill sets its foreground before drawing.
    xcb_create_gc(c_.get(), gc_, screen_->root, 0, nullptr);
  }

  bool ok() const { return xcb_connection_has_error(c_.get()) == 0; }
  xcb_window_t root() const { return screen_->root; }

  // Fills a rectangle of `drawable` with a 0xRRGGBB colour and waits until
  // the server has done it.
  void fill(xcb_drawable_t drawable, std::uint32_t rgb, std::int16_t x, std::int16_t y,
            std::uint16_t width, std::uint16_t height) {
    // The colour goes in as the raw pixel value; the tests rely on the depth-24 screen reading
    // 0xRRGGBB as red, green, blue, as the centre_bgr checks show.
    xcb_change_gc(c_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{x, y, width, height};
    xcb_poly_fill_rectangle(c_.get(), drawable, gc_, 1, &rect);
    // Waits so the pixels are on the server before the caller reads the root or waits for the
    // capture to show them.
    sync();
  }

  // A mapped top-level window listed as an EWMH client.
  xcb_window_t client_window(std::int16_t x, std::int16_t y, std::uint16_t width,
                             std::uint16_t height, const std::string& title, std::uint32_t pid) {
    const xcb_window_t window = xcb_generate_id(c_.get());
    // Values follow the mask's bit order: back pixel 0x0000ff, then override-redirect on, which
    // keeps the window at exactly x, y.
    const std::uint32_t values[] = {0x000000ff, 1};
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, window, screen_->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // Format 8 with the title's byte count; no terminating NUL is stored.
    set_property(window, "_NET_WM_NAME", atom("UTF8_STRING"), 8,
                 static_cast<std::uint32_t>(title.size()), title.data());
    // One 32-bit CARDINAL.
    set_property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_.get(), window);
    // Replace mode with one entry, so the client list names only the latest window made here; a
    // second client_window call drops the first from the list.
    set_property(screen_->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, 1, &window);
    sync();
    return window;
  }

  void resize(xcb_window_t window, std::uint32_t width, std::uint32_t height) {
    // Width before height, as the mask bits order them.
    const std::uint32_t values[] = {width, height};
    xcb_configure_window(c_.get(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    sync();
  }

  void destroy(xcb_window_t window) {
    xcb_destroy_window(c_.get(), window);
    sync();
  }

  void sync() {
    // A GetInputFocus round trip: the server handles a connection's requests in order, so the
    // reply means every earlier request has been carried out. A null reply is freed too, which
    // free accepts.
    std::free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
  }

  // Several rectangles of one colour in one request, so that the server
  // damages them together.
  void fill_all(xcb_drawable_t drawable, std::uint32_t rgb,
                const std::vector<xcb_rectangle_t>& rects) {
    xcb_change_gc(c_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
    // All rectangles go in one PolyFillRectangle, so the drawing is a single request.
    xcb_poly_fill_rectangle(c_.get(), drawable, gc_, static_cast<std::uint32_t>(rects.size()),
                            rects.data());
    sync();
  }

  // The B, G, R bytes of the whole root window, read with a plain GetImage.
  std::vector<std::uint8_t> root_bgr() {
    // A Z-pixmap read of the whole root with every plane; the reply is freed with std::free when
    // image goes out of scope.
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c_.get(),
                            xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0,
                                          screen_->width_in_pixels, screen_->height_in_pixels, ~0u),
                            nullptr),
        &std::free);
    // An empty result never equals a recorded picture, so a failed read fails the comparison that
    // uses it.
    if (!image) return {};
    // Rows are taken as width * 4 bytes with no padding, 5120 bytes at 1280 wide.
    return bgr_of(xcb_get_image_data(image.get()), screen_->width_in_pixels,
                  screen_->height_in_pixels, std::size_t{screen_->width_in_pixels} * 4);
  }

 private:
  // Interns the name, creating it if absent, with a blocking round trip; gives XCB_ATOM_NONE when
  // there is no reply.
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c_.get(), xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  void set_property(xcb_window_t window, const char* name, xcb_atom_t type, std::uint8_t format,
                    std::uint32_t count, const void* data) {
    // The atom is looked up on every call; nothing is cached.
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count,
                        data);
  }

  // Owns the connection; screen_ points into setup data that belongs to it.
  std::unique_ptr<xcb_connection_t, XcbDisconnect> c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

struct Frame {
  // Stays -1 when the sample carried no status.
  std::int64_t status = -1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<protocol::Rect> screen_rect;
  // The address of the sample's buffer, kept only to compare pictures by identity: idle repeats
  // and rows read in place keep the same address.
  const std::uint8_t* data = nullptr;
  std::uint32_t centre_bgr = 0;  // the pixel in the middle, 0xRRGGBB
  std::chrono::steady_clock::time_point display_time;
  PictureChanges changes;
  // The B, G, R bytes of every pixel, for a recorder that keeps them.
  std::vector<std::uint8_t> bgr;
};

// Records what a stream delivers; tests wait on it.
class Recorder final : public capture::StreamOutput {
 public:
  // Both options default to off, so a plain Recorder keeps neither pixels nor pictures.
  struct Options {
    // Copies every complete picture's pixels into its frame.
    bool keep_pixels = false;
    // Holds the latest image, as a consumer still encoding it would.
    bool hold_images = false;
  };
  Recorder() = default;
  explicit Recorder(Options options) : options_(options) {}

  // Everything but the append is read before the lock is taken, so the shared state is held only
  // for the push and the notify.
  void on_screen_sample(capture::ScreenSample sample) override {
    Frame frame;
    frame.status = sample.attachments.status.value_or(-1);
    frame.changes = sample.attachments.changes;
    frame.screen_rect = sample.attachments.screen_rect;
    frame.display_time = sample.display_time;
    if (sample.image) {
      const capture::PixelBuffer& image = *sample.image;
      frame.width = image.width();
      frame.height = image.height();
      frame.data = image.data();
      // The centre is row height / 2, column width / 2; at 1280x720 that is pixel (640, 360).
      const std::uint8_t* pixel = image.row(image.height() / 2).data() + image.width() / 2 * 4;
      // Bytes are B, G, R, so 0x00, 0x00, 0xff pack into 0xff0000.
      frame.centre_bgr = static_cast<std::uint32_t>(pixel[2] << 16 | pixel[1] << 8 | pixel[0]);
      // Only complete frames are copied, so idle repeats of the same picture cost nothing.
      if (options_.keep_pixels &&
          frame.status == static_cast<std::int64_t>(FrameStatus::kComplete)) {
        frame.bgr = bgr_of(image.data(), image.width(), image.height(), image.stride());
      }
    }
    std::lock_guard guard(mutex_);
    // Each new sample's picture replaces the one held before, so at most one is held at a time.
    if (options_.hold_images && sample.image) held_ = *sample.image;
    frames_.push_back(frame);
    // Wakes every waiter so it re-checks its predicate against the new frame.
    cv_.notify_all();
  }
  // Atomic because samples arrive without the mutex; the tests expect no audio from the X11
  // source.
  void on_audio_sample(capture::AudioSample) override { ++audio_samples_; }
  // Keeps the error and wakes wait_for_stop.
  void on_stopped_with_error(capture::StreamError error) override {
    std::lock_guard guard(mutex_);
    stopped_ = error;
    cv_.notify_all();
  }

  // Waits until `ready(frames)`; false after the time-out.
  bool wait_for(const std::function<bool(const std::vector<Frame>&)>& ready) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventTimeout, [&] { return ready(frames_); });
  }
  // Gives nullopt if no stop arrived within kEventTimeout.
  std::optional<capture::StreamError> wait_for_stop() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kEventTimeout, [&] { return stopped_.has_value(); });
    return stopped_;
  }
  // Returns a copy so tests can index it without holding the lock.
  std::vector<Frame> frames() {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  int audio_samples() const { return audio_samples_.load(); }

 private:
  const Options options_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::optional<capture::PixelBuffer> held_;
  std::optional<capture::StreamError> stopped_;
  std::atomic<int> audio_samples_{0};
};

// Runs a completion-based call and waits for its result.
std::optional<capture::StreamError> complete(const std::function<void(capture::Completion)>& call) {
  std::mutex mutex;
  std::condition_variable cv;
  // The outer optional says the completion has run; the inner one is its error, empty on success.
  std::optional<std::optional<capture::StreamError>> result;
  call([&](std::optional<capture::StreamError> error) {
    std::lock_guard guard(mutex);
    result = std::move(error);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!cv.wait_for(lock, kEventTimeout, [&] { return result.has_value(); })) {
    // A time-out is turned into an error of domain "test", code -1, so a completion that never
    // comes reads as a failure.
    return capture::StreamError{"test", -1, "completion timed out"};
  }
  return *result;
}

class X11ScreenSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without Xvfb the test is skipped rather than failed; an ASSERT in SetUp ends the test before
    // its body runs.
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start()) << server_.last_error();
    painter_.emplace(server_.display_name());
    ASSERT_TRUE(painter_->ok());
  }

  X11ScreenSource::Options options() const {
    // Sources connect to this test's server, not to the user's display.
    return {.display_name = server_.display_name(), .idle_interval = 50ms};
  }

  capture::StreamConfiguration configuration(std::uint32_t fps) const {
    capture::StreamConfiguration config;
    config.width = 64;  // not the native size: the X11 stream ignores it
    config.height = 64;
    // The interval in nanoseconds is 1e9 / fps, e.g. 30 gives 33333333 ns and 5 gives 200000000
    // ns.
    config.minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    return config;
  }

  // Uses EXPECT because the helper returns a value; on failure it gives nullptr, which the
  // caller's ASSERT_TRUE(stream) catches.
  std::unique_ptr<capture::ScreenStream> start(X11ScreenSource& source,
                                               const capture::ContentFilter& filter,
                                               std::shared_ptr<Recorder> recorder,
                                               std::uint32_t fps = 30) {
    auto stream = source.create_stream(filter, configuration(fps), std::move(recorder));
    EXPECT_TRUE(stream);
    if (!stream) return nullptr;
    EXPECT_TRUE((*stream)->add_output(capture::OutputType::kScreen));
    // An audio output is added too; the tests expect it never to receive a sample.
    EXPECT_TRUE((*stream)->add_output(capture::OutputType::kAudio));
    const std::optional<capture::StreamError> started =
        complete([&](capture::Completion done) { (*stream)->start_capture(std::move(done)); });
    // The streamed message is only evaluated when the check fails, that is when started holds an
    // error, so description is read only then.
    EXPECT_FALSE(started) << started->description;
    return std::move(*stream);
  }

  std::uint32_t main_display(X11ScreenSource& source) {
    const std::optional<std::uint32_t> id = source.main_display_id();
    EXPECT_TRUE(id);
    // After the failed expectation 0 stands in so the test can continue.
    return id.value_or(0);
  }

  static XvfbServer::Options server_options() {
    XvfbServer::Options options;
    // Width x height x depth; the 1280x720 sizes the tests expect come from here.
    options.screen = "1280x720x24";
    return options;
  }

  // Built for each test and started in SetUp.
  XvfbServer server_{server_options()};
  std::optional<Painter> painter_;
};

TEST_F(X11ScreenSourceTest, ListsTheDisplayAndTheClientWindows) {
  // Made before the source so the listing can find it in _NET_CLIENT_LIST.
  const xcb_window_t window = painter_->client_window(40, 30, 200, 100, "Kivo window", 4242);
  X11ScreenSource source(options());

  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<const capture::ShareableContent> content;
  bool done = false;
  // The callback may run on another thread, so the result is handed over through the mutex and
  // condition variable.
  source.get_shareable_content({}, [&](std::shared_ptr<const capture::ShareableContent> c,
                                       std::optional<capture::StreamError> error) {
    EXPECT_FALSE(error);
    std::lock_guard guard(mutex);
    content = std::move(c);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The braces release the lock before the assertions below run.
    ASSERT_TRUE(cv.wait_for(lock, kEventTimeout, [&] { return done; }));
  }
  ASSERT_TRUE(content);
  ASSERT_FALSE(content->displays.empty());
  const capture::DisplayDescriptor& main = content->displays.front();
  EXPECT_EQ(main.id, main_display(source));
  EXPECT_EQ(main.width, 1280u);
  EXPECT_EQ(main.height, 720u);
  EXPECT_EQ(main.frame, (protocol::Rect{{0, 0}, {1280, 720}}));

  // Exactly one, since the Painter's client list holds only its latest window.
  ASSERT_EQ(content->windows.size(), 1u);
  const capture::WindowDescriptor& listed = content->windows.front();
  EXPECT_EQ(listed.id, window);
  EXPECT_EQ(listed.title, "Kivo window");
  EXPECT_EQ(listed.owning_pid, 4242);
  EXPECT_EQ(listed.frame, (protocol::Rect{{40, 30}, {200, 100}}));
  EXPECT_TRUE(listed.on_screen);
}

TEST_F(X11ScreenSourceTest, DeliversTheDisplayAtItsNativeSizeAndMarksStillFramesIdle) {
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  auto stream = start(source, capture::ContentFilter::display(main_display(source)), recorder);
  ASSERT_TRUE(stream);

  // Nothing drawn: the first frame is complete, then the same image idles.
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) { return f.size() >= 3; }));
  std::vector<Frame> frames = recorder->frames();
  EXPECT_EQ(frames[0].status, static_cast<std::int64_t>(FrameStatus::kComplete));
  EXPECT_EQ(frames[0].width, 1280u);
  EXPECT_EQ(frames[0].height, 720u);
  EXPECT_EQ(frames[0].screen_rect, (protocol::Rect{{0, 0}, {1280, 720}}));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].status, static_cast<std::int64_t>(FrameStatus::kIdle)) << i;
    // Same buffer address: an idle frame repeats the previous picture rather than reading a new
    // one.
    EXPECT_EQ(frames[i].data, frames[0].data) << "an idle frame sends the last image again";
  }

  // Drawing damages the screen: the next frame is complete and shows it.
  painter_->fill(painter_->root(), 0xff0000, 0, 0, 1280, 720);
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) {
    return f.back().status == static_cast<std::int64_t>(FrameStatus::kComplete) &&
           f.back().centre_bgr == 0xff0000;
  }));
  // Completion without error means the stop succeeded.
  EXPECT_FALSE(complete([&](capture::Completion done) { stream->stop_capture(std::move(done)); }));
  EXPECT_EQ(recorder->audio_samples(), 0);
}

TEST_F(X11ScreenSourceTest, KeepsTheMinimumFrameIntervalUnderConstantDamage) {
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  constexpr std::uint32_t kFps = 20;
  auto stream =
      start(source, capture::ContentFilter::display(main_display(source)), recorder, kFps);
  ASSERT_TRUE(stream);

  std::atomic<bool> drawing{true};
  // The drawing thread opens its own Painter, so the fixture's connection is never used from two
  // threads; the display name is captured by value.
  std::thread painter([&, display = server_.display_name()] {
    Painter own(display);
    // The colour changes on every fill so each one really alters the 64x64 corner; the mask keeps
    // it in 24 bits.
    for (std::uint32_t colour = 1; drawing.load(); ++colour) {
      own.fill(own.root(), colour & 0xffffff, 0, 0, 64, 64);
    }
  });
  const bool enough = recorder->wait_for([](const std::vector<Frame>& f) { return f.size() >= 8; });
  // Drawing stops and the thread is joined before ASSERT_TRUE, so a time-out cannot leave a
  // joinable thread behind.
  drawing.store(false);
  painter.join();
  ASSERT_TRUE(enough);

  const std::vector<Frame> frames = recorder->frames();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // Damage never stops, so every frame after the first is expected to be complete.
    EXPECT_EQ(frames[i].status, static_cast<std::int64_t>(FrameStatus::kComplete)) << i;
    // At 20 fps consecutive display times must be at least 50 ms apart.
    EXPECT_GE(frames[i].display_time - frames[i - 1].display_time,
              std::chrono::nanoseconds(1'000'000'000 / kFps))
        << "frame " << i;
  }
}

TEST_F(X11ScreenSourceTest, AConfigurationUpdateChangesTheRate) {
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  // Starts at 120 fps so the update to 5 fps is a real change.
  auto stream = start(source, capture::ContentFilter::display(main_display(source)), recorder, 120);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(complete([&](capture::Completion done) {
    stream->update_configuration(configuration(5), std::move(done));
  }));
  EXPECT_FALSE(complete([&](capture::Completion done) { stream->stop_capture(std::move(done)); }));
  // A stopped stream refuses updates instead of dropping their completion.
  EXPECT_TRUE(complete([&](capture::Completion done) {
    stream->update_configuration(configuration(5), std::move(done));
  }));
}

TEST_F(X11ScreenSourceTest, RecordsAWindowOnItsOwn) {
  const xcb_window_t window = painter_->client_window(100, 50, 300, 200, "Crop", 1);
  // The window is green before the source exists, so the first frame already shows it.
  painter_->fill(window, 0x00ff00, 0, 0, 300, 200);
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  auto stream = start(source, capture::ContentFilter::window(window), recorder);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) { return !f.empty(); }));
  const Frame first = recorder->frames().front();
  EXPECT_EQ(first.width, 300u);
  EXPECT_EQ(first.height, 200u);
  // The frame is the window's own area, 300x200 at its position on the screen.
  EXPECT_EQ(first.screen_rect, (protocol::Rect{{100, 50}, {300, 200}}));
  EXPECT_EQ(first.centre_bgr, 0x00ff00u);

  // Drawing into the window damages it; a window on top does not show.
  const xcb_window_t cover = painter_->client_window(0, 0, 1280, 720, "Cover", 2);
  painter_->fill(cover, 0x0000ff, 0, 0, 1280, 720);
  painter_->fill(window, 0xffff00, 0, 0, 300, 200);
  EXPECT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) {
    return f.back().status == static_cast<std::int64_t>(FrameStatus::kComplete) &&
           f.back().centre_bgr == 0xffff00;
  }));
}

TEST_F(X11ScreenSourceTest, ReportsTheStreamStoppedWhenTheServerGoesAway) {
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  auto stream = start(source, capture::ContentFilter::display(main_display(source)), recorder);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) { return !f.empty(); }));

  // Once the server is gone the stream must report the stop itself, with an error from domain
  // "X11".
  server_.kill();
  const std::optional<capture::StreamError> stopped = recorder->wait_for_stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->domain, "X11");
  // A stream that already stopped itself is expected to refuse a later stop with an error.
  EXPECT_TRUE(complete([&](capture::Completion done) { stream->stop_capture(std::move(done)); }))
      << "a stream that stopped by itself refuses the stop";
}

// The capture stream on the X11 source, as the capture worker runs it.
TEST_F(X11ScreenSourceTest, CaptureStreamRunsOnTheX11Source) {
  X11ScreenSource source(options());
  // Shared state between the stream and the worker: running starts true and is expected to turn
  // false when the source fails.
  const capture::CaptureStreamCells cells{
      .running = std::make_shared<std::atomic<bool>>(true),
      .audio_enabled = std::make_shared<std::atomic<bool>>(false),
      .counters = std::make_shared<capture::CaptureCounters>(),
      .raw_frames = std::make_shared<capture::RawFrameQueue>(capture::kRawFrameQueueLimit),
      .raw_audio = std::make_shared<capture::RawAudioQueue>(capture::kRawAudioQueueLimit),
  };
  protocol::CaptureConfig config;
  // The size matches the screen's native 1280x720.
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.bitrate_kbps = 2'000;
  auto stream = capture::CaptureStream::setup(source, config, cells);
  ASSERT_TRUE(stream) << stream.error().display();
  std::optional<capture::RawFrame> frame;
  // Polls up to 200 times for the first frame.
  for (int turn = 0; turn < 200 && !frame; ++turn) frame = (*stream)->take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixel_width, 1280u);
  EXPECT_EQ(frame->pixel_height, 720u);
  EXPECT_TRUE(frame->content_rect_valid);
  EXPECT_EQ(frame->content_rect, (protocol::Rect{{0, 0}, {1280, 720}}));

  server_.kill();
  // Polls until the stream clears running, at most 200 times.
  for (int turn = 0; turn < 200 && cells.running->load(); ++turn) (void)(*stream)->take_frame();
  EXPECT_FALSE(cells.running->load());
  EXPECT_TRUE((*stream)->failed());
  ASSERT_TRUE(cells.counters->last_source_error.get());
  EXPECT_EQ(cells.counters->last_source_error.get()->domain, "X11");
  // Teardown is expected to succeed even after the source failed.
  EXPECT_TRUE((*stream)->teardown());
}

// A window capture as the capture worker runs it: the window's border area
// is trimmed, a still window keeps sending idle frames, and destroying the
// window ends the stream.
TEST_F(X11ScreenSourceTest, AWindowStreamsItsInsetAreaUntilTheWindowIsDestroyed) {
  // An 800x600 window painted red, then green inset 10 pixels on each side, leaving a 10-pixel red
  // border.
  const xcb_window_t window = painter_->client_window(100, 50, 800, 600, "Inset", 1);
  painter_->fill(window, 0xff0000, 0, 0, 800, 600);
  painter_->fill(window, 0x00ff00, 10, 10, 780, 580);
  X11ScreenSource source(options());
  const capture::CaptureStreamCells cells{
      .running = std::make_shared<std::atomic<bool>>(true),
      .audio_enabled = std::make_shared<std::atomic<bool>>(false),
      .counters = std::make_shared<capture::CaptureCounters>(),
      .raw_frames = std::make_shared<capture::RawFrameQueue>(capture::kRawFrameQueueLimit),
      .raw_audio = std::make_shared<capture::RawAudioQueue>(capture::kRawAudioQueueLimit),
  };
  protocol::CaptureConfig config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.bitrate_kbps = 2'000;
  // Setting window_id makes this a window capture instead of a display capture.
  config.window_id = window;
  auto stream = capture::CaptureStream::setup(source, config, cells);
  ASSERT_TRUE(stream) << stream.error().display();

  // The first frame is complete; with nothing drawn, idle frames follow.
  int frames = 0;
  // Up to 400 polls to collect three frames.
  for (int turn = 0; turn < 400 && frames < 3; ++turn) {
    std::optional<capture::RawFrame> frame = (*stream)->take_frame();
    if (!frame) continue;
    // The green area is 800 - 20 by 600 - 20, placed at (100 + 10, 50 + 10) on the screen.
    EXPECT_EQ(frame->pixel_width, 780u);
    EXPECT_EQ(frame->pixel_height, 580u);
    EXPECT_EQ(frame->screen_rect, (protocol::Rect{{110, 60}, {780, 580}}));
    // Every corner is inside the green area: the red border is cut away.
    const capture::PixelBuffer& image = frame->pixel_buffer;
    // The corners are (0,0), (779,0), (0,579) and (779,579); byte 1 is green and byte 2 is red.
    for (const std::uint32_t y : {0u, image.height() - 1}) {
      for (const std::uint32_t x : {0u, image.width() - 1}) {
        const std::uint8_t* pixel = image.row(y).data() + std::size_t{x} * 4;
        EXPECT_EQ(pixel[1], 0xff) << x << "," << y;
        EXPECT_EQ(pixel[2], 0x00) << x << "," << y;
      }
    }
    ++frames;
  }
  ASSERT_EQ(frames, 3);
  // At least one idle status was counted while the window stayed still.
  EXPECT_GT(cells.counters->source_status_idle.load(), 0u);

  painter_->destroy(window);
  for (int turn = 0; turn < 400 && cells.running->load(); ++turn) (void)(*stream)->take_frame();
  EXPECT_FALSE(cells.running->load());
  EXPECT_TRUE((*stream)->failed());
  ASSERT_TRUE(cells.counters->last_source_error.get());
  EXPECT_EQ(cells.counters->last_source_error.get()->detail,
            fmt::format("window {:x} is gone", window));
  EXPECT_TRUE((*stream)->teardown());
}

// Damage read as rows: each change is reported relative to the frame
// before, and the picture is byte for byte the screen as a whole read gives
// it, whether the rows were read in place or (while the consumer holds the
// last picture) the whole area again.
TEST_F(X11ScreenSourceTest, ChangedRowsAreReadAndReportedAgainstTheFrameBefore) {
  struct Case {
    const char* name;
    std::vector<xcb_rectangle_t> rects;
  };
  // Cases hit both screen corners, overlapping, touching and far-apart rectangles, a full-height
  // column and the whole screen.
  const Case cases[] = {
      {"bottom-right corner", {{1270, 710, 10, 10}}},
      {"top-left corner", {{0, 0, 7, 3}}},
      {"overlapping", {{100, 100, 50, 40}, {130, 120, 50, 40}}},
      {"adjacent", {{300, 300, 20, 10}, {320, 300, 20, 10}}},
      {"far apart rows", {{10, 50, 5, 5}, {10, 600, 5, 5}}},
      {"a column down the left edge", {{0, 0, 2, 720}}},
      {"everything", {{0, 0, 1280, 720}}},
  };
  // Run once with the consumer letting go of each picture and once with it holding the latest.
  for (const bool hold_images : {false, true}) {
    SCOPED_TRACE(hold_images ? "consumer holds the pictures" : "consumer lets go");
    X11ScreenSource source(options());
    auto recorder = std::make_shared<Recorder>(
        Recorder::Options{.keep_pixels = true, .hold_images = hold_images});
    auto stream = start(source, capture::ContentFilter::display(main_display(source)), recorder);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) { return !f.empty(); }));
    // A base of 0 means the frame refers to no earlier frame.
    EXPECT_EQ(recorder->frames().front().changes.base, 0u) << "the first frame is all new";

    std::uint32_t colour = 0x102030;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t seen = recorder->frames().size();
      // Each case draws a colour different from the case before: the first is 0x102030 + 0x0a1b2c
      // = 0x1a3b5c.
      colour += 0x0a1b2c;
      painter_->fill_all(painter_->root(), colour & 0xffffff, c.rects);
      // The drawing has synced, so this read is the reference the next complete frame must match.
      const std::vector<std::uint8_t> screen = painter_->root_bgr();
      // The first complete frame after the drawing shows the screen as it is.
      const auto shown = [&](const std::vector<Frame>& f) {
        for (std::size_t i = seen; i < f.size(); ++i) {
          if (f[i].status == static_cast<std::int64_t>(FrameStatus::kComplete)) return i;
        }
        return f.size();
      };
      ASSERT_TRUE(
          recorder->wait_for([&](const std::vector<Frame>& f) { return shown(f) < f.size(); }));
      const std::vector<Frame> frames = recorder->frames();
      const std::size_t at = shown(frames);
      const Frame& now = frames[at];
      // at is at least seen, which is at least 1 because the first frame was waited for, so at - 1
      // is valid.
      const Frame& before = frames[at - 1];
      EXPECT_TRUE(now.bgr == screen) << "the picture is not the screen's";
      // Changes chain: a frame's base is the serial of the frame just before it, and serials only
      // grow.
      EXPECT_EQ(now.changes.base, before.changes.serial);
      EXPECT_GT(now.changes.serial, before.changes.serial);
      // What is reported covers what was drawn and nothing outside its rows.
      for (const xcb_rectangle_t& drawn : c.rects) {
        std::size_t uncovered = 0;
        // Every pixel of every drawn rectangle must lie in some reported rectangle; int64 keeps y
        // + height and x + width from wrapping.
        for (std::int64_t y = drawn.y; y < drawn.y + drawn.height; ++y) {
          for (std::int64_t x = drawn.x; x < drawn.x + drawn.width; ++x) {
            const bool covered = std::any_of(
                now.changes.changed.begin(), now.changes.changed.end(), [&](const PixelRect& r) {
                  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                });
            if (!covered) ++uncovered;
          }
        }
        EXPECT_EQ(uncovered, 0u) << "pixels of the rectangle at " << drawn.x << "," << drawn.y;
      }
      // The server may report a drawing as its bounding box, never more.
      std::int64_t left = c.rects[0].x, top = c.rects[0].y, right = left, bottom = top;
      for (const xcb_rectangle_t& drawn : c.rects) {
        left = std::min<std::int64_t>(left, drawn.x);
        top = std::min<std::int64_t>(top, drawn.y);
        right = std::max<std::int64_t>(right, drawn.x + drawn.width);
        bottom = std::max<std::int64_t>(bottom, drawn.y + drawn.height);
      }
      // Each reported rectangle must fit inside that bounding box.
      for (const PixelRect& reported : now.changes.changed) {
        EXPECT_TRUE(reported.x >= left && reported.y >= top &&
                    reported.x + reported.width <= right && reported.y + reported.height <= bottom)
            << reported.x << "," << reported.y << " " << reported.width << "x" << reported.height;
      }
      // Only without held pictures, and only for the first case's ten rows, is the new picture
      // expected in the same buffer as the one before.
      if (!hold_images && std::string_view(c.name) == "bottom-right corner") {
        EXPECT_EQ(now.data, before.data) << "a few rows are read in place";
      }
    }
    EXPECT_FALSE(
        complete([&](capture::Completion done) { stream->stop_capture(std::move(done)); }));
  }
}

// A resized window gets a new picture: its first frame says nothing of the
// frame before.
TEST_F(X11ScreenSourceTest, AResizedWindowIsReadWhole) {
  const xcb_window_t window = painter_->client_window(100, 50, 300, 200, "Resize", 1);
  // Filled green before the source exists, so the first frame shows it.
  painter_->fill(window, 0x00ff00, 0, 0, 300, 200);
  X11ScreenSource source(options());
  auto recorder = std::make_shared<Recorder>();
  auto stream = start(source, capture::ContentFilter::window(window), recorder);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) { return !f.empty(); }));

  painter_->resize(window, 400, 250);
  // After the resize the window is filled blue; the wait ends at a 400-wide frame whose centre is
  // blue.
  painter_->fill(window, 0x0000ff, 0, 0, 400, 250);
  ASSERT_TRUE(recorder->wait_for([](const std::vector<Frame>& f) {
    return f.back().width == 400 && f.back().centre_bgr == 0x0000ff;
  }));
  const std::vector<Frame> frames = recorder->frames();
  const auto first_resized =
      std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.width == 400; });
  ASSERT_NE(first_resized, frames.end());
  // The first frame at the new size has base 0: it refers to no earlier frame.
  EXPECT_EQ(first_resized->changes.base, 0u);
}

TEST_F(X11ScreenSourceTest, AnUnreachableServerFailsTheStart) {
  // The server is killed before the source exists, so nothing can connect.
  server_.kill();
  X11ScreenSource source(options());
  EXPECT_FALSE(source.main_display_id());
  auto recorder = std::make_shared<Recorder>();
  // No display id is available, so display 0 is used; creating the stream is expected to succeed
  // and the failure to come at start.
  auto stream =
      source.create_stream(capture::ContentFilter::display(0), configuration(30), recorder);
  ASSERT_TRUE(stream);
  const std::optional<capture::StreamError> started =
      complete([&](capture::Completion done) { (*stream)->start_capture(std::move(done)); });
  ASSERT_TRUE(started);
  // The start error is expected from domain "X11".
  EXPECT_EQ(started->domain, "X11");
}

}  // namespace
}  // namespace kivo::x11
