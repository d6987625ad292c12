/*
 * Tests VideoEncoder against a scripted fake encoder session. They cover creation, which checks
 * the configuration, sets session properties in a fixed order, and either falls back or fails when
 * properties are rejected. They also cover frame submission through pooled NV12 pictures with
 * key-frame, base-QP and changed-region options, teardown, bit-rate and frame-rate updates, and
 * the derived rate values. The shared EncoderOutputContext holds counters, the encoded queue, the
 * key-frame request flag and output activity. Tests read it after each call, and separate tests
 * drive handle_encoder_output against it directly. A ScopedCapture records log events, so
 * fallbacks and warnings can be checked by their exact message text.
 */
#include "kivo/video/video_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "kivo/core/log.hpp"
#include "kivo/video/color_convert.hpp"
#include "kivo/video/testing/fake_encoder_session.hpp"

namespace kivo::video {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using P = EncoderProperty;

// Only size, frame rate and bit rate are set; every other field keeps its default.
protocol::CaptureConfig config_of(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t kbps) {
  protocol::CaptureConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate_kbps = kbps;
  return config;
}

// A tightly packed BGRA picture (stride 4*width) filled with mid-grey 0x80. The frames it returns
// point into bytes, so the Picture must outlive every frame made from it.
struct Picture {
  Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes(4 * w * h, 0x80) {}
  RawFrame frame(std::int64_t pts = 0) const {
    return {kPixelFormatBgra, {bytes.data(), width, height, 4 * std::size_t{width}}, pts, nullptr};
  }
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
};

bool logged(const log::ScopedCapture& capture, std::string_view message) {
  for (const auto& event : capture.events()) {
    if (event.message == message) return true;
  }
  return false;
}

// Returns a copy of the first event whose message matches exactly, or nullopt.
std::optional<log::CapturedEvent> find_event(const log::ScopedCapture& capture,
                                             std::string_view message) {
  for (const auto& event : capture.events()) {
    if (event.message == message) return event;
  }
  return std::nullopt;
}

class VideoEncoderTest : public ::testing::Test {
 protected:
  // The script is installed before creation, so the fake session follows it from its first call.
  Result<std::unique_ptr<VideoEncoder>> create(const protocol::CaptureConfig& config,
                                               FakeEncoderScript script = {}) {
    factory.set_script(std::move(script));
    return VideoEncoder::create(factory, config, context);
  }

  log::ScopedCapture logs;
  FakeEncoderFactory factory;
  // This context is shared with every encoder the fixture creates, and tests read its counters,
  // queue and flags after the calls.
  std::shared_ptr<EncoderOutputContext> context = std::make_shared<EncoderOutputContext>();
};

TEST_F(VideoEncoderTest, CreationSetsEveryPropertyInOrder) {
  auto encoder = create(config_of(1920, 1080, 30, 4000));
  ASSERT_TRUE(encoder) << encoder.error().display();
  ASSERT_TRUE(factory.settings());
  EXPECT_EQ(factory.settings()->width, 1920u);
  EXPECT_EQ(factory.settings()->height, 1080u);
  EXPECT_TRUE(factory.settings()->enable_hardware_acceleration);
  EXPECT_TRUE(factory.prepared());
  // The order is checked as well as the values. At 4000 kbps the data-rate limit is 4000*250 =
  // 1000000 bytes per 1.0 second, and at 30 fps the key-frame interval is 30*15 = 450.
  EXPECT_THAT(factory.properties(),
              ElementsAre(Pair(P::kRealTime, PropertyValue(true)),
                          Pair(P::kExpectedFrameRate, PropertyValue(std::int32_t{30})),
                          Pair(P::kPrioritizeEncodingSpeedOverQuality, PropertyValue(false)),
                          Pair(P::kAllowFrameReordering, PropertyValue(false)),
                          Pair(P::kQuality, PropertyValue(0.9)),
                          Pair(P::kDataRateLimits, PropertyValue(DataRateLimit{1000000, 1.0})),
                          Pair(P::kMaxAllowedFrameQP, PropertyValue(std::int32_t{20})),
                          Pair(P::kColorPrimaries, PropertyValue(ColorPrimaries::kItuR709)),
                          Pair(P::kTransferFunction, PropertyValue(TransferFunction::kSrgb)),
                          Pair(P::kYCbCrMatrix, PropertyValue(YCbCrMatrix::kItuR709)),
                          Pair(P::kMaxKeyFrameInterval, PropertyValue(std::int32_t{450})),
                          Pair(P::kProfileLevel, PropertyValue(ProfileLevel::kH264HighAutoLevel))));
  const auto applied = find_event(logs, "VideoToolbox rate control applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->field("bitrate_kbps"), "4000");
  EXPECT_EQ(applied->field("used_quality"), "true");
  EXPECT_EQ(applied->field("max_allowed_frame_qp"), "20");
  EXPECT_EQ(applied->field("data_rate_limit_bytes"), "1000000");
}

TEST_F(VideoEncoderTest, RefusedQualityFallsBackToTheAverageBitRate) {
  struct Case {
    std::uint32_t kbps;
    std::int32_t bits_per_second;
  };
  // The second case shows the fallback saturating: 3000000 kbps is 3e9 bit/s, which is above
  // INT32_MAX, so 2147483647 is set.
  for (const Case c : {Case{4000, 4000000}, Case{3000000, 2147483647}}) {
    FakeEncoderScript script;
    script.rejected[P::kQuality] = encoder_status::kPropertyNotSupported;
    auto encoder = create(config_of(640, 480, 30, c.kbps), script);
    ASSERT_TRUE(encoder) << encoder.error().display();
    EXPECT_EQ(factory.property(P::kAverageBitRate), PropertyValue(c.bits_per_second));
    EXPECT_TRUE(logged(logs, "VideoToolbox Quality rejected; falling back to AverageBitRate"));
    EXPECT_EQ(find_event(logs, "VideoToolbox rate control applied")->field("used_quality"),
              "false");
    // Events are cleared so the next case's checks cannot match this case's messages.
    logs.clear();
  }
}

TEST_F(VideoEncoderTest, RefusingQualityAndAverageBitRateFailsCreation) {
  FakeEncoderScript script;
  script.rejected[P::kQuality] = encoder_status::kPropertyNotSupported;
  script.rejected[P::kAverageBitRate] = encoder_status::kParameterError;
  auto encoder = create(config_of(640, 480, 30, 4000), script);
  ASSERT_FALSE(encoder);
  // The reported status is the AverageBitRate rejection (kParameterError, shown as -12902), not
  // the earlier Quality rejection.
  EXPECT_EQ(encoder.error().display(), "invalid message: VTSessionSetProperty failed: -12902");
  EXPECT_TRUE(factory.invalidated());
}

// A rejected optional property produces a warning that carries the status (kPropertyNotSupported
// shows as -12900), and creation still succeeds.
TEST_F(VideoEncoderTest, OptionalPropertiesAreOnlyWarnedAbout) {
  const std::pair<P, std::string_view> cases[] = {
      {P::kDataRateLimits, "VideoToolbox DataRateLimits rejected"},
      {P::kMaxAllowedFrameQP, "VideoToolbox MaxAllowedFrameQP rejected"},
      {P::kColorPrimaries, "VideoToolbox ColorPrimaries rejected"},
      {P::kTransferFunction, "VideoToolbox TransferFunction rejected"},
      {P::kYCbCrMatrix, "VideoToolbox YCbCrMatrix rejected"},
  };
  for (const auto& [property, warning] : cases) {
    FakeEncoderScript script;
    script.rejected[property] = encoder_status::kPropertyNotSupported;
    auto encoder = create(config_of(640, 480, 30, 4000), script);
    ASSERT_TRUE(encoder) << property_name(property);
    const auto event = find_event(logs, warning);
    ASSERT_TRUE(event) << warning;
    EXPECT_EQ(event->level, log::Level::kWarn);
    EXPECT_EQ(event->field("error"), "-12900");
    logs.clear();
  }
  // After the last clear no event remains, so any lookup yields nullopt.
  EXPECT_EQ(find_event(logs, "x"), std::nullopt);
}

TEST_F(VideoEncoderTest, RequiredPropertiesEndCreation) {
  // Rejecting any one of these stops creation before the session is prepared and invalidates the
  // session.
  for (const P property :
       {P::kRealTime, P::kExpectedFrameRate, P::kPrioritizeEncodingSpeedOverQuality,
        P::kAllowFrameReordering, P::kMaxKeyFrameInterval, P::kProfileLevel}) {
    FakeEncoderScript script;
    script.rejected[property] = encoder_status::kPropertyNotSupported;
    auto encoder = create(config_of(640, 480, 30, 4000), script);
    ASSERT_FALSE(encoder) << property_name(property);
    EXPECT_EQ(encoder.error().display(), "invalid message: VTSessionSetProperty failed: -12900");
    EXPECT_TRUE(factory.invalidated());
    EXPECT_FALSE(factory.prepared());
  }
}

TEST_F(VideoEncoderTest, CreateAndPrepareFailuresAreRecorded) {
  struct Case {
    FakeEncoderScript script;
    std::string_view error;
    std::string_view detail;
  };
  FakeEncoderScript create_fails;
  create_fails.create_status = encoder_status::kAllocationFailed;
  FakeEncoderScript prepare_fails;
  prepare_fails.prepare_status = encoder_status::kEncoderFailed;
  const Case cases[] = {
      {create_fails, "invalid message: VTCompressionSessionCreate failed: -12904",
       "VTCompressionSessionCreate failed"},
      {prepare_fails, "invalid message: VTCompressionSessionPrepareToEncodeFrames failed: -12911",
       "VTCompressionSessionPrepareToEncodeFrames failed"},
  };
  for (const Case& c : cases) {
    auto encoder = create(config_of(640, 480, 30, 4000), c.script);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().display(), c.error);
    // The context is shared across cases, so each case reads the record the latest failure
    // overwrote.
    const auto record = context->counters.last_error.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->domain, "VideoToolbox");
    // The expected code is the create status when it is set, otherwise the prepare status.
    EXPECT_EQ(record->code,
              c.script.create_status != 0 ? c.script.create_status : c.script.prepare_status);
    EXPECT_EQ(record->detail, std::string(c.detail));
    EXPECT_GT(record->observed_unix_ms, 0u);
  }
}

// A width of 1 rounds down to an even width of 0, so session creation fails with a parameter
// error.
TEST_F(VideoEncoderTest, AnOddSizeTooSmallForAnEvenPictureFailsCreation) {
  auto encoder = create(config_of(1, 480, 30, 4000));
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().display(),
            "invalid message: VTCompressionSessionCreate failed: -12902");
}

// The first case breaks both the size rule and the fps rule, yet the size message is reported, so
// the rules are checked in order.
TEST_F(VideoEncoderTest, ConfigurationIsValidatedFirstRuleFirst) {
  const std::pair<protocol::CaptureConfig, std::string_view> cases[] = {
      {config_of(0, 480, 0, 4000), "invalid message: capture width and height must be non-zero"},
      {config_of(640, 0, 30, 4000), "invalid message: capture width and height must be non-zero"},
      {config_of(640, 480, 0, 4000), "invalid message: capture fps must be 1..=120"},
      {config_of(640, 480, 121, 4000), "invalid message: capture fps must be 1..=120"},
      {config_of(640, 480, 30, 0), "invalid message: capture bitrate must be non-zero"},
  };
  for (const auto& [config, text] : cases) {
    auto encoder = create(config);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().display(), text);
  }
  // The bounds are accepted: 120 fps and 1 kbps.
  EXPECT_TRUE(create(config_of(640, 480, 120, 1)));
}

TEST_F(VideoEncoderTest, BaseQpAnswersChooseTheFrameOptions) {
  using A = FakeEncoderScript::BaseQpAnswer;
  struct Case {
    A answer;
    bool used;
    std::string_view message;
  };
  const Case cases[] = {
      {A::kSupported, true,
       "VideoToolbox BaseFrameQP supported; using per-frame QP constant quality"},
      {A::kUnsupported, false,
       "VideoToolbox encoder does not support BaseFrameQP; falling back to AverageBitRate ABR "
       "rate control"},
      {A::kNoValue, false,
       "VideoToolbox BaseFrameQP support query returned no value; falling back to AverageBitRate "
       "ABR rate control"},
      {A::kQueryFails, false,
       "VideoToolbox BaseFrameQP support query failed; falling back to AverageBitRate ABR rate "
       "control"},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh factory so its base-QP answer applies to a new session.
    FakeEncoderFactory fresh;
    FakeEncoderScript script;
    script.base_qp = c.answer;
    fresh.set_script(script);
    auto encoder = VideoEncoder::create(fresh, config_of(64, 64, 30, 4000), context);
    ASSERT_TRUE(encoder);
    EXPECT_EQ((*encoder)->uses_base_frame_qp(), c.used);
    EXPECT_TRUE(logged(logs, c.message)) << c.message;
    Picture picture(64, 64);
    ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
    const auto frames = fresh.frames();
    ASSERT_EQ(frames.size(), 1u);
    // A base QP of 22.0 is attached to frames only when BaseFrameQP is supported.
    EXPECT_EQ(frames[0].options.base_frame_qp, c.used ? std::optional(22.0) : std::nullopt);
    logs.clear();
  }
}

TEST_F(VideoEncoderTest, EncodesAndCountsFramesAndForcesKeyFrames) {
  auto encoder = create(config_of(64, 48, 30, 4000));
  ASSERT_TRUE(encoder);
  Picture picture(64, 48);
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(1000), true));
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(2000), false));
  const auto frames = factory.frames();
  ASSERT_EQ(frames.size(), 2u);
  // The key-frame request passed to encode_frame becomes the submitted frame's force_key_frame
  // option.
  EXPECT_TRUE(frames[0].options.force_key_frame);
  EXPECT_FALSE(frames[1].options.force_key_frame);
  EXPECT_EQ(frames[1].pts_us, 2000);
  EXPECT_EQ(context->counters.submit_ok.load(), 2u);
  EXPECT_EQ(context->counters.output_ok.load(), 2u);
  // Outputs reach the queue during encode_frame because this script does not hold them.
  EXPECT_EQ(context->queue.size(), 2u);
  // Pictures come from the pool: two frames, one allocation. Sharpening
  // happens on the way into the picture and takes no BGRA copy.
  EXPECT_EQ((*encoder)->pictures().nv12_buffers().allocations(), 1u);
  EXPECT_EQ((*encoder)->pictures().bgra_buffers().allocations(), 0u);
}

TEST_F(VideoEncoderTest, OddFramesAreEncodedAtTheEvenSizeInsideThem) {
  // Odd sizes are encoded at the even size inside them: 1919x1081 becomes 1918x1080, dropping the
  // last column and row.
  auto encoder = create(config_of(1919, 1081, 30, 4000));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(factory.settings()->width, 1918u);
  EXPECT_EQ(factory.settings()->height, 1080u);
  Picture picture(1919, 1081);
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
  EXPECT_EQ(factory.frames().at(0).width, 1918u);
  EXPECT_EQ(factory.frames().at(0).height, 1080u);
}

TEST_F(VideoEncoderTest, UnusableFramesAreRefused) {
  auto encoder = create(config_of(64, 48, 30, 4000));
  ASSERT_TRUE(encoder);
  Picture good(64, 48), thin(1, 48), other(32, 48);
  RawFrame nv12 = good.frame();
  nv12.pixel_format = fourcc('4', '2', '0', 'f');
  const std::pair<RawFrame, std::string_view> cases[] = {
      {nv12, "invalid message: expected BGRA capture pixel format, got 34323066"},
      {thin.frame(), "invalid message: BGRA capture size 1x48 is not a valid even NV12 size"},
      {other.frame(),
       "invalid message: BGRA capture size 32x48 does not match the encoder size 64x48"},
  };
  for (const auto& [frame, text] : cases) {
    auto result = (*encoder)->encode_frame(frame, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), text);
  }
  // Refused frames never reach the session.
  EXPECT_TRUE(factory.frames().empty());
}

TEST_F(VideoEncoderTest, SubmitFailuresAndDropsAreCounted) {
  auto encoder = create(config_of(64, 48, 30, 4000));
  ASSERT_TRUE(encoder);
  Picture picture(64, 48);
  FakeEncoderScript script;
  script.drop_on_submit = true;
  factory.set_script(script);
  // A dropped frame still counts as a successful submit; only output_dropped records the drop.
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
  EXPECT_EQ(context->counters.output_dropped.load(), 1u);
  script = {};
  script.encode_status = encoder_status::kEncoderFailed;
  factory.set_script(script);
  auto failed = (*encoder)->encode_frame(picture.frame(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "invalid message: VTCompressionSessionEncodeFrame failed: -12911");
  // The failed submit raises submit_errors without counting as a submit_ok.
  EXPECT_EQ(context->counters.submit_ok.load(), 1u);
  EXPECT_EQ(context->counters.submit_errors.load(), 1u);
  EXPECT_EQ(context->counters.last_error.get()->detail, "VTCompressionSessionEncodeFrame failed");
}

TEST_F(VideoEncoderTest, SharpeningCanBeTurnedOffForMeasurements) {
  // A bright dot on grey: sharpening lifts it further.
  Picture picture(8, 8);
  // Only pixel 0's colour channels become 0xC0; its alpha and every other pixel stay 0x80.
  for (int c = 0; c < 3; ++c) picture.bytes[static_cast<std::size_t>(c)] = 0xC0;
  auto sharp = create(config_of(8, 8, 30, 4000));
  ASSERT_TRUE(sharp);
  ASSERT_TRUE((*sharp)->encode_frame(picture.frame(), false));
  // Both encoders share the factory, so first_luma_bytes holds the sharpened frame's byte first
  // and the plain frame's byte second.
  auto plain = VideoEncoder::create(factory, config_of(8, 8, 30, 4000), context,
                                    VideoEncoderOptions{.sharpen = false});
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->encode_frame(picture.frame(), false));
  const auto luma = factory.first_luma_bytes();
  ASSERT_EQ(luma.size(), 2u);
  // Unsharpened, a grey of 0xC0 keeps luma 0xC0 under the full-range conversion.
  EXPECT_EQ(luma[1], 0xC0);
  EXPECT_GT(luma[0], luma[1]);
}

// Frames of one stream painted step by step, each encoded with the changes
// it reports; every picture submitted must be byte for byte the whole
// conversion of its frame.
class ChangedRegionTest : public VideoEncoderTest {
 protected:
  static constexpr std::uint32_t kWidth = 40;
  static constexpr std::uint32_t kHeight = 30;

  void SetUp() override {
    FakeEncoderScript script;
    script.keep_pictures = true;
    // keep_pictures makes the fake keep a packed copy of every NV12 picture submitted, so
    // factory.pictures() can be compared byte for byte.
    auto created = create(config_of(kWidth, kHeight, 30, 1000), script);
    ASSERT_TRUE(created);
    encoder = std::move(*created);
    // Every pixel differs from its neighbours, so a byte from the wrong
    // conversion shows.
    for (std::size_t i = 0; i < picture.bytes.size(); ++i) {
      // 160 is one row of 40 BGRA pixels, so each row also shifts the pattern by 11.
      picture.bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 160 * 11);
    }
  }

  // Each rectangle gets its own stroke number, so later paints never repeat earlier bytes.
  // Rectangles are not clipped and must lie inside the 40x30 picture.
  void paint(const std::vector<PixelRect>& rects) {
    for (const PixelRect& rect : rects) {
      ++strokes;
      for (std::int64_t y = rect.y; y < rect.y + rect.height; ++y) {
        for (std::int64_t x = rect.x; x < rect.x + rect.width; ++x) {
          const auto at = static_cast<std::size_t>((y * kWidth + x) * 4);
          for (std::size_t c = 0; c < 4; ++c) {
            picture.bytes[at + c] = static_cast<std::uint8_t>(
                std::int64_t{strokes} * 53 + static_cast<std::int64_t>(c) * 71 + x * 3 + y);
          }
        }
      }
    }
  }

  // The whole conversion of the frame as it is now.
  std::vector<std::uint8_t> whole_conversion() {
    // A separate pool and a fresh picture are used so the expected bytes share nothing with the
    // encoder's reused picture.
    PicturePool pool(1);
    Nv12Picture out = pool.acquire_nv12(kWidth, kHeight);
    EXPECT_TRUE(sharpen_bgra_to_nv12(picture.frame().image, out.view()));
    return packed_nv12(out.view());
  }

  // serial is incremented before use, so each frame has a new serial. A base equal to the previous
  // serial means the changes are relative to the last frame submitted.
  Result<void> encode(const std::optional<std::vector<PixelRect>>& reported, std::uint64_t base,
                      bool key_frame = false) {
    const PictureChanges changes{
        .serial = ++serial, .base = base, .changed = reported.value_or(std::vector<PixelRect>{})};
    RawFrame frame = picture.frame();
    // Without a report the frame carries no change list, so the encoder cannot know what changed.
    if (reported) frame.changes = &changes;
    return encoder->encode_frame(frame, key_frame);
  }

  // The session's hint of what changed names every pixel whose bytes differ
  // from the picture submitted before.
  void expect_hint_covers_the_difference() {
    const auto pictures = factory.pictures();
    const std::optional<std::vector<PixelRect>> changed = factory.frames().back().options.changed;
    // With no earlier picture, or no hint on the last frame, there is nothing to check.
    if (pictures.size() < 2 || !changed) return;
    const auto covered = [&](std::int64_t x, std::int64_t y) {
      return std::any_of(changed->begin(), changed->end(), [&](const PixelRect& rect) {
        return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
      });
    };
    const std::vector<std::uint8_t>& before = pictures[pictures.size() - 2];
    const std::vector<std::uint8_t>& after = pictures.back();
    ASSERT_EQ(before.size(), after.size());
    constexpr std::size_t kLuma = std::size_t{kWidth} * kHeight;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (before[i] == after[i]) continue;
      // Luma bytes are pixels; each pair of chroma bytes stands for the
      // 2x2 block at twice its position.
      const std::size_t at = i < kLuma ? i : (i - kLuma) / 2;
      const std::size_t columns = i < kLuma ? kWidth : kWidth / 2;
      const auto x = static_cast<std::int64_t>(at % columns),
                 y = static_cast<std::int64_t>(at / columns);
      if (i < kLuma) {
        EXPECT_TRUE(covered(x, y)) << "luma " << x << "," << y;
      } else {
        EXPECT_TRUE(covered(2 * x, 2 * y)) << "chroma block " << x << "," << y;
      }
    }
  }

  Picture picture{kWidth, kHeight};
  std::unique_ptr<VideoEncoder> encoder;
  // Serials start at 100, so serial - 1 names a frame that was never submitted.
  std::uint64_t serial = 100;
  int strokes = 0;
};

TEST_F(ChangedRegionTest, ConvertingTheChangesGivesTheWholeConversionsBytes) {
  using Rects = std::vector<PixelRect>;
  struct Step {
    const char* name;
    Rects painted;
    std::optional<Rects> reported;  // none: the frame says nothing
    bool stale_base = false;        // relative to a frame the encoder never saw
    bool key_frame = false;
  };
  // The first frame uses a stale base because no earlier frame exists for its empty report to be
  // relative to.
  const Step steps[] = {
      {"first frame", {}, Rects{}, true},
      {"top-left corner", {{0, 0, 5, 4}}, Rects{{0, 0, 5, 4}}},
      {"bottom-right corner", {{35, 26, 5, 4}}, Rects{{35, 26, 5, 4}}},
      {"one pixel at odd bounds", {{13, 7, 1, 1}}, Rects{{13, 7, 1, 1}}},
      {"overlapping", {{10, 10, 8, 8}, {14, 12, 8, 8}}, Rects{{10, 10, 8, 8}, {14, 12, 8, 8}}},
      {"adjacent", {{3, 20, 4, 4}, {7, 20, 4, 4}}, Rects{{3, 20, 4, 4}, {7, 20, 4, 4}}},
      {"reported past the edges", {{36, 0, 4, 3}}, Rects{{36, -5, 20, 10}}},
      {"idle: nothing changed", {}, Rects{}},
      {"everything", {{0, 0, 40, 30}}, Rects{{0, 0, 40, 30}}},
      // Each of the next paints a rectangle it does not report: only a
      // whole conversion gets it right.
      {"changes unknown", {{20, 5, 3, 3}}, std::nullopt},
      {"a frame missed in between", {{5, 5, 3, 3}, {30, 20, 3, 3}}, Rects{{5, 5, 3, 3}}, true},
      {"key frame", {{1, 25, 3, 3}, {30, 2, 3, 3}}, Rects{{1, 25, 3, 3}}, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    paint(step.painted);
    // A stale base names the frame before the previous one, so the report does not describe the
    // difference from the last picture.
    const std::uint64_t base = step.stale_base ? serial - 1 : serial;
    ASSERT_TRUE(encode(step.reported, base, step.key_frame));
    ASSERT_FALSE(factory.pictures().empty());
    EXPECT_EQ(factory.pictures().back(), whole_conversion());
    expect_hint_covers_the_difference();
  }

  // The picture really is reused: a change left unreported stays unconverted.
  paint({{2, 2, 3, 3}, {30, 20, 3, 3}});
  ASSERT_TRUE(encode(Rects{{2, 2, 3, 3}}, serial));
  EXPECT_NE(factory.pictures().back(), whole_conversion());
}

TEST_F(VideoEncoderTest, TearDownDeliversHeldOutputBeforeInvalidating) {
  FakeEncoderScript script;
  script.hold_output = true;
  auto encoder = create(config_of(64, 48, 30, 4000), script);
  ASSERT_TRUE(encoder);
  Picture picture(64, 48);
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
  // With hold_output set, the two outputs wait inside the fake and nothing is queued yet.
  EXPECT_EQ(context->queue.size(), 0u);
  // One output arrives from another thread, as a hardware encoder's would.
  std::thread([&] { factory.release_held_output(); }).join();
  EXPECT_EQ(context->queue.size(), 2u);
  ASSERT_TRUE((*encoder)->encode_frame(picture.frame(), false));
  (*encoder)->tear_down();
  EXPECT_EQ(context->queue.size(), 3u);
  EXPECT_TRUE(factory.invalidated());
  auto after = (*encoder)->encode_frame(picture.frame(), false);
  EXPECT_FALSE(after);
}

TEST_F(VideoEncoderTest, BitRateUpdateReappliesRateControlAndAsksForAKeyFrame) {
  auto encoder = create(config_of(640, 480, 30, 4000));
  ASSERT_TRUE(encoder);
  // The request flag is cleared after creation so only the update's own request is seen.
  context->flags.request.store(false);
  const std::size_t before = factory.properties().size();
  ASSERT_TRUE((*encoder)->apply_bitrate_update(config_of(640, 480, 30, 4000)));
  EXPECT_TRUE(context->flags.request.exchange(false));
  // An unchanged bit rate sets no properties, yet still requests a key frame.
  EXPECT_EQ(factory.properties().size(), before);

  ASSERT_TRUE((*encoder)->apply_bitrate_update(config_of(640, 480, 30, 8000)));
  EXPECT_TRUE(context->flags.request.load());
  // The data-rate limit is 8000*250 = 2000000 bytes, and the key-frame interval is set last.
  EXPECT_EQ(factory.property(P::kDataRateLimits), PropertyValue(DataRateLimit{2000000, 1.0}));
  EXPECT_EQ(factory.properties().back().first, P::kMaxKeyFrameInterval);
  EXPECT_EQ((*encoder)->config().bitrate_kbps, 8000u);
}

TEST_F(VideoEncoderTest, BitRateUpdateOfTheSameWindowKeepsItsSize) {
  protocol::CaptureConfig window = config_of(640, 480, 30, 4000);
  window.window_id = 7;
  auto encoder = create(window);
  ASSERT_TRUE(encoder);
  // A request for the same window id changes only the bit rate; its 1x1 size is ignored.
  protocol::CaptureConfig request = config_of(1, 1, 30, 5000);
  request.window_id = 7;
  ASSERT_TRUE((*encoder)->apply_bitrate_update(request));
  EXPECT_EQ((*encoder)->config().width, 640u);
  EXPECT_EQ((*encoder)->config().height, 480u);
  EXPECT_EQ((*encoder)->config().bitrate_kbps, 5000u);
}

TEST_F(VideoEncoderTest, InPlaceReconfigurationAsksForAKeyFrameOnlyForANewFrameRate) {
  auto encoder = create(config_of(640, 480, 30, 4000));
  ASSERT_TRUE(encoder);
  context->flags.request.store(false);
  ASSERT_TRUE((*encoder)->reconfigure_in_place(config_of(640, 480, 30, 6000)));
  EXPECT_FALSE(context->flags.request.load());
  ASSERT_TRUE((*encoder)->reconfigure_in_place(config_of(640, 480, 60, 6000)));
  EXPECT_TRUE(context->flags.request.load());
  // The interval follows the new rate: 60 fps * 15 = 900.
  EXPECT_EQ(factory.property(P::kMaxKeyFrameInterval), PropertyValue(std::int32_t{900}));
}

TEST(EncoderConfig, DerivedValues) {
  EXPECT_EQ(key_frame_interval(30), 450);
  // The interval is fps*15: 143165576*15 = 2147483640 fits in int32, while 143165577*15 =
  // 2147483655 does not and gives -1.
  EXPECT_EQ(key_frame_interval(143165576), 2147483640);
  EXPECT_EQ(key_frame_interval(143165577), -1);
  EXPECT_EQ(average_bit_rate(4000), 4000000);
  // The average bit rate is kbps*1000, clamped to INT32_MAX.
  EXPECT_EQ(average_bit_rate(3000000), 2147483647);
  EXPECT_EQ(data_rate_limit_bytes(4000), 1000000);
  // The limit is kbps*250 computed in 64 bits, so the largest uint32 rate gives 1073741823750.
  EXPECT_EQ(data_rate_limit_bytes(4294967295u), 1073741823750);
}

class OutputAccountingTest : public ::testing::Test {
 protected:
  static EncodedSample sample() { return {{0, 0, 0, 1, 0x41}, 4, {}, 0}; }
  // A context of 2 holds two encoded samples; the third one pushed overflows.
  EncoderOutputContext context{2};
};

TEST_F(OutputAccountingTest, CountsEachKindOfOutput) {
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  handle_encoder_output(context, encoder_status::kOk, encode_info::kFrameDropped, std::nullopt);
  // A failed status and a missing sample both count as output errors, with different details in
  // the last-error record.
  handle_encoder_output(context, encoder_status::kEncoderFailed, 0, std::nullopt);
  EXPECT_EQ(context.counters.last_error.get()->detail, "VT output callback failed");
  EXPECT_EQ(context.counters.last_error.get()->code, encoder_status::kEncoderFailed);
  handle_encoder_output(context, encoder_status::kOk, 0, std::nullopt);
  EXPECT_EQ(context.counters.last_error.get()->detail,
            "VT output callback returned no sample buffer");
  EXPECT_EQ(context.counters.output_ok.load(), 1u);
  EXPECT_EQ(context.counters.output_dropped.load(), 1u);
  EXPECT_EQ(context.counters.output_errors.load(), 2u);
  // Each output call leaves the activity it entered, so none is still counted as running.
  EXPECT_EQ(context.activity.running(), 0u);
}

TEST_F(OutputAccountingTest, OverflowDropsTheOldestAndAsksForAKeyFrame) {
  context.flags.request.store(false);
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  // The third sample drops the oldest, counts one overflow and requests a key frame.
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  EXPECT_EQ(context.counters.encoded_queue_overflows.load(), 1u);
  EXPECT_TRUE(context.flags.request.load());
  const EncodedBatch batch = context.queue.take_all();
  EXPECT_EQ(batch.samples.size(), 2u);
  EXPECT_TRUE(batch.lost_before);
  // lost_before is reported once, then reset by the take.
  EXPECT_FALSE(context.queue.take_all().lost_before);
}

TEST_F(OutputAccountingTest, TearDownWaitsForARunningOutputCall) {
  context.activity.enter();
  auto waited = std::async(std::launch::async, [&] { context.activity.wait_idle(); });
  // wait_idle keeps blocking while one entered call has not left; 20 ms passing without return
  // shows it waits.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  context.activity.leave();
  waited.get();
  context.activity.leave();  // an unmatched leave stays at zero
  EXPECT_EQ(context.activity.running(), 0u);
}

TEST_F(OutputAccountingTest, AClosedQueueTakesNoMore) {
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  context.queue.close();
  handle_encoder_output(context, encoder_status::kOk, 0, sample());
  // Closing also discards the sample already queued, and a later output is dropped without
  // counting as an overflow.
  EXPECT_EQ(context.queue.size(), 0u);
  EXPECT_EQ(context.counters.encoded_queue_overflows.load(), 0u);
}

}  // namespace
}  // namespace kivo::video
