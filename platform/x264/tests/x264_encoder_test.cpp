/*
 * Tests for the x264 encoding stage, at two levels: the full stage and a bare encoder session. At
 * the stage level, `VideoEncoder::create` builds the stage from an `X264EncoderFactory` and a
 * shared `EncoderOutputContext`, and a `VideoEmitter` on the same context collects the encoded
 * frames. Each frame is drained right after `encode_frame`, and once more after `tear_down`. At
 * the session level, tests call `create_session`, `prepare_to_encode_frames`, `set_property` and
 * `encode_frame` directly. Small helpers build configs and textured BGRA frames, run shell
 * commands, and parse ffprobe's key=value output so the bitstream can be checked by an outside
 * decoder when one is installed.
 */
#include "kivo/x264/x264_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivo/core/log.hpp"
#include "kivo/testing/temp_dir.hpp"
#include "kivo/video/annexb.hpp"
#include "kivo/video/color_convert.hpp"
#include "kivo/video/testing/fake_encoder_session.hpp"
#include "kivo/video/video_emitter.hpp"
#include "kivo/video/video_encoder.hpp"

namespace kivo::x264 {
namespace {

using video::EncoderProperty;
namespace status = video::encoder_status;

// Every config built here asks for 2000 kbps; only the size and frame rate vary.
protocol::CaptureConfig config_of(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  protocol::CaptureConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate_kbps = 2000;
  return config;
}

// A frame with a moving gradient and some texture, so that every frame has
// something to code.
std::vector<std::uint8_t> frame_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  // Four bytes per pixel, with no row padding. The `size_t` widening keeps 4*width*height from
  // being computed in 32 bits.
  std::vector<std::uint8_t> bytes(4 * std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bytes[4 * (std::size_t{y} * width + x)];
      // The casts wrap each value modulo 256. Channel 2 is an 8x8 checkerboard whose parity flips
      // every frame, so each frame differs from the last. For example, x=8, y=0, n=0 gives
      // (1+0+0)%2=1, so the channel is 200.
      p[0] = static_cast<std::uint8_t>(x * 3 + n * 7);
      p[1] = static_cast<std::uint8_t>(y * 5 + n * 3);
      p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8 + n) % 2) * 200);
      p[3] = 255;
    }
  }
  return bytes;
}

// Returns the command's whole standard output, or nothing when the pipe cannot be opened or the
// command exits non-zero. Output of a failing command is discarded.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have_ffprobe() {
  return std::system("command -v ffprobe > /dev/null 2>&1") == 0;
}

// Splits the text on '\n' and the line on its first '='. Lines without '=' are skipped, and
// `emplace` keeps the first value of a repeated key. "width=160\nheight=96" gives {height: 96,
// width: 160}. A trailing newline moves `start` past the end and ends the loop.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos) {
      values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

// Encodes `count` frames through the whole encoding stage (sharpening,
// conversion, x264, Annex B), forcing a key frame at the given indices.
struct EncodedRun {
  // Every frame the emitter handed out, in emission order, including those drained after
  // `tear_down`.
  std::vector<video::EncodedVideoFrame> frames;
  // The size the encoder actually codes at, which can be smaller than the configured size.
  video::EncodedSize size;
};

// On a failed creation, records a test failure and returns an empty run. The caller's size check
// then fails instead of crashing.
EncodedRun encode(const protocol::CaptureConfig& config, std::uint32_t count,
                  const std::set<std::uint32_t>& forced) {
  X264EncoderFactory factory;
  auto context = std::make_shared<video::EncoderOutputContext>();
  auto encoder = video::VideoEncoder::create(factory, config, context);
  // `EXPECT_TRUE` rather than `ASSERT_TRUE`, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(encoder) << encoder.error().display();
  video::VideoEmitter emitter(context);
  EncodedRun result;
  if (!encoder) return result;
  result.size = (*encoder)->encoded_size();
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto pixels = frame_pixels(config.width, config.height, n);
    // Pixel format; a view with stride 4*width; a timestamp in microseconds; and no change list,
    // so each picture is coded whole. At 2 fps, frame 3 is stamped 3*1000000/2 = 1500000.
    const video::RawFrame frame{
        video::kPixelFormatBgra,
        {pixels.data(), config.width, config.height, 4 * std::size_t{config.width}},
        std::int64_t{n} * 1000000 / config.fps,
        nullptr};
    // The exchange is the left operand, so a key-frame request raised through the shared context
    // is always consumed here, once, even on a frame that is forced anyway.
    const bool force = context->flags.request.exchange(false) || forced.count(n) != 0;
    auto submitted = (*encoder)->encode_frame(frame, force);
    EXPECT_TRUE(submitted) << submitted.error().display();
    // The sink returns true so that draining carries on over every frame available.
    auto drained = emitter.drain(0, [&](video::EncodedVideoFrame f) {
      result.frames.push_back(std::move(f));
      return true;
    });
    EXPECT_TRUE(drained);
  }
  (*encoder)->tear_down();
  auto drained = emitter.drain(0, [&](video::EncodedVideoFrame f) {
    result.frames.push_back(std::move(f));
    return true;
  });
  EXPECT_TRUE(drained);
  return result;
}

// Frames 0, 5 and 35 must be the only key frames: 5 is forced, and 35 = 5 + 30, so the forced
// frame restarted the interval. The next interval point, 65, lies past the 40 frames.
TEST(X264Encoder, KeyFramesComeAtTheIntervalAndOnRequestAsIdrWithParameterSets) {
  // 2 fps: a key frame every 30 frames; one forced at frame 5 restarts the count.
  const EncodedRun run_ = encode(config_of(160, 96, 2), 40, {5});
  ASSERT_EQ(run_.frames.size(), 40u);
  std::vector<std::uint32_t> key_frames;
  for (std::uint32_t n = 0; n < run_.frames.size(); ++n) {
    // The stage's key-frame flag must agree with what the NAL units themselves say.
    const video::NalSummary summary = video::scan_annexb(run_.frames[n].data);
    EXPECT_EQ(summary.key_frame, run_.frames[n].key_frame);
    // Parameter sets travel in front of key frames only.
    EXPECT_EQ(summary.has_sps, summary.key_frame) << n;
    EXPECT_EQ(summary.has_pps, summary.key_frame) << n;
    if (summary.key_frame) key_frames.push_back(n);
  }
  EXPECT_EQ(key_frames, (std::vector<std::uint32_t>{0, 5, 35}));
}

TEST(X264Encoder, TheStreamDecodesAsHighProfileWithItsColourDescription) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  // An odd size is encoded at the even size inside it.
  const EncodedRun encoded = encode(config_of(161, 97, 30), 12, {7});
  ASSERT_EQ(encoded.frames.size(), 12u);
  // 161x97 is coded at 160x96.
  EXPECT_EQ(encoded.size, (video::EncodedSize{160, 96}));
  testing::TempDir dir;
  const auto path = dir / "stream.h264";
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : encoded.frames) {
      out.write(reinterpret_cast<const char*>(frame.data.data()),
                static_cast<std::streamsize>(frame.data.size()));
    }
  }
  // `-count_frames` is what fills `nb_read_frames`. `default=nw=1` prints bare key=value lines for
  // `key_values`. A missing key makes `at()` throw, which fails the test.
  const auto streams =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=codec_name,profile,width,height,has_b_frames,color_range,color_space,"
          "color_transfer,color_primaries,nb_read_frames -of default=nw=1 '" +
          path.string() + "'");
  ASSERT_TRUE(streams) << "ffprobe failed on the stream";
  const auto values = key_values(*streams);
  EXPECT_EQ(values.at("codec_name"), "h264");
  EXPECT_EQ(values.at("profile"), "High");
  EXPECT_EQ(values.at("width"), "160");
  EXPECT_EQ(values.at("height"), "96");
  EXPECT_EQ(values.at("has_b_frames"), "0");
  EXPECT_EQ(values.at("color_range"), "pc");
  EXPECT_EQ(values.at("color_space"), "bt709");
  // iec61966-2-1 is the sRGB transfer function.
  EXPECT_EQ(values.at("color_transfer"), "iec61966-2-1");
  EXPECT_EQ(values.at("color_primaries"), "bt709");
  EXPECT_EQ(values.at("nb_read_frames"), "12");

  const auto frames =
      run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,key_frame "
          "-of csv=p=0 '" +
          path.string() + "'");
  ASSERT_TRUE(frames);
  std::string expected;
  // One "key_frame,pict_type" line per decoded frame. Only frames 0 and 7 may be intra key frames,
  // and all the others must be P frames.
  for (int n = 0; n < 12; ++n) expected += (n == 0 || n == 7) ? "1,I\n" : "0,P\n";
  EXPECT_EQ(*frames, expected);
}

// Typing on a still picture, encoded once with each frame's changes (the
// encoder converts only them and tells x264 which macroblocks stayed) and
// once as whole pictures. Both streams decode to every frame, at the same
// quality against the pictures the encoder was given.
TEST(X264Encoder, ChangedRegionsDecodeAsWellAsWholePictures) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 192;
  constexpr std::uint32_t kFrames = 40;
  std::vector<std::vector<std::uint8_t>> pictures;
  // Per picture, the rectangles that changed since the picture before. Picture 0 has none.
  std::vector<std::vector<PixelRect>> changes;
  std::vector<std::uint8_t> pixels = frame_pixels(kWidth, kHeight, 0);
  pictures.push_back(pixels);
  changes.emplace_back();
  for (std::uint32_t n = 1; n < kFrames; ++n) {
    // A character cell typed left to right, line after line.
    const PixelRect cell{static_cast<std::int64_t>(8 + (n % 30) * 10),
                         static_cast<std::int64_t>(20 + (n / 30) * 20), 8, 14};
    for (std::int64_t y = cell.y; y < cell.y + cell.height; ++y) {
      for (std::int64_t x = cell.x; x < cell.x + cell.width; ++x) {
        std::uint8_t* p = &pixels[static_cast<std::size_t>((y * kWidth + x) * 4)];
        const std::uint8_t ink = (x + y + n) % 3 == 0 ? 20 : 235;
        p[0] = p[1] = p[2] = ink;
      }
    }
    // Pushes a copy, so each stored picture keeps the cells typed so far.
    pictures.push_back(pixels);
    changes.push_back({cell});
  }

  testing::TempDir dir;
  const auto encode_to = [&](const std::string& name, bool with_changes) {
    X264EncoderFactory factory;
    auto context = std::make_shared<video::EncoderOutputContext>();
    auto encoder = video::VideoEncoder::create(factory, config_of(kWidth, kHeight, 30), context);
    EXPECT_TRUE(encoder);
    video::VideoEmitter emitter(context);
    std::ofstream out(dir / name, std::ios::binary);
    const auto write = [&](video::EncodedVideoFrame f) {
      out.write(reinterpret_cast<const char*>(f.data.data()),
                static_cast<std::streamsize>(f.data.size()));
      return true;
    };
    for (std::uint32_t n = 0; n < kFrames && encoder; ++n) {
      // Each picture's base is the previous picture's serial: n=1 gets serial 501 on base 500.
      // Picture 0 has base 0 and an empty change list.
      const PictureChanges picture_changes{
          .serial = 500 + n, .base = n == 0 ? 0 : 499 + n, .changed = changes[n]};
      const video::RawFrame frame{video::kPixelFormatBgra,
                                  {pictures[n].data(), kWidth, kHeight, 4 * std::size_t{kWidth}},
                                  std::int64_t{n} * 33'333,
                                  with_changes ? &picture_changes : nullptr};
      EXPECT_TRUE((*encoder)->encode_frame(frame, context->flags.request.exchange(false)));
      EXPECT_TRUE(emitter.drain(0, write));
    }
    if (encoder) (*encoder)->tear_down();
    EXPECT_TRUE(emitter.drain(0, write));
  };
  encode_to("changes.h264", true);
  encode_to("whole.h264", false);

  // The pictures the encoder was given, as planar 4:2:0.
  std::vector<std::vector<std::uint8_t>> given;
  for (const auto& picture : pictures) {
    // A one-picture pool per picture, so each NV12 picture is fresh.
    video::PicturePool pool(1);
    video::Nv12Picture nv12 = pool.acquire_nv12(kWidth, kHeight);
    EXPECT_TRUE(video::sharpen_bgra_to_nv12(
        video::BgraView{picture.data(), kWidth, kHeight, 4 * std::size_t{kWidth}}, nv12.view()));
    // The packed form holds the Y plane followed by interleaved chroma. The loop below splits the
    // chroma by taking even offsets first and then odd ones, which gives the planar layout
    // ffmpeg's yuv420p output uses.
    const std::vector<std::uint8_t> packed = video::packed_nv12(nv12.view());
    std::vector<std::uint8_t> planar(packed.begin(), packed.begin() + kWidth * kHeight);
    for (int plane = 0; plane < 2; ++plane) {
      for (std::size_t i = kWidth * kHeight + static_cast<std::size_t>(plane); i < packed.size();
           i += 2) {
        planar.push_back(packed[i]);
      }
    }
    given.push_back(std::move(planar));
  }
  // For 320x192 this is 61440 luma bytes plus 2*15360 chroma bytes, 92160 in all.
  const std::size_t frame_bytes = given[0].size();
  const auto psnr = [&](const std::string& name) {
    const auto decoded =
        run("ffmpeg -v error -i '" + (dir / name).string() + "' -f rawvideo -pix_fmt yuv420p -");
    EXPECT_TRUE(decoded);
    EXPECT_EQ(decoded ? decoded->size() : 0, frame_bytes * kFrames) << name;
    // A stream that decodes to the wrong amount of data scores 0 dB, which fails both checks
    // below.
    if (!decoded || decoded->size() != frame_bytes * kFrames) return 0.0;
    double squared = 0;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      // The cast turns the `char` byte into 0..255 before the subtraction. `i / frame_bytes` picks
      // the frame and `i % frame_bytes` the byte within it.
      const double d =
          static_cast<std::uint8_t>((*decoded)[i]) - given[i / frame_bytes][i % frame_bytes];
      squared += d * d;
    }
    const double mse = squared / static_cast<double>(decoded->size());
    // One PSNR over all frames and planes. Identical pictures give 99 instead of the infinity that
    // log10 of an infinite ratio would produce.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  };
  const double with_changes = psnr("changes.h264");
  const double whole = psnr("whole.h264");
  // A decoder that went wrong would be far below: the picture is coded well.
  EXPECT_GT(whole, 25.0);
  EXPECT_NEAR(with_changes, whole, 0.1) << "whole pictures " << whole << " dB";
}

TEST(X264Encoder, AccessUnitsAreLengthPrefixedWithoutRepeatedHeaders) {
  X264EncoderFactory factory;
  std::vector<video::EncodedSample> samples;
  std::unique_ptr<video::VideoEncoderSession> session;
  ASSERT_EQ(factory.create_session(
                {64, 64, true},
                [&](video::EncoderStatus s, std::uint32_t, auto sample) {
                  ASSERT_EQ(s, status::kOk);
                  samples.push_back(std::move(*sample));
                },
                session),
            status::kOk);
  ASSERT_EQ(session->prepare_to_encode_frames(), status::kOk);
  // A flat picture: luma 16 and neutral chroma 128, with the chroma plane half the luma height.
  std::vector<std::uint8_t> y(64 * 64, 16), uv(64 * 32, 128);
  const video::Nv12View picture{y.data(), 64, uv.data(), 64, 64, 64};
  std::uint32_t flags = 0;
  ASSERT_EQ(session->encode_frame(picture, 0, {}, flags), status::kOk);
  // The second frame is encoded with the first option set to true. Both samples are then expected
  // to be key frames.
  ASSERT_EQ(session->encode_frame(picture, 1, {true, std::nullopt, std::nullopt}, flags),
            status::kOk);
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& sample : samples) {
    // Samples carry 4-byte length prefixes, with SPS and PPS held apart in `parameter_sets`. The
    // low five bits of a NAL header byte are its type, and the converted data must not repeat
    // either parameter set.
    EXPECT_EQ(sample.nal_length_size, 4);
    ASSERT_EQ(sample.parameter_sets.size(), 2u);
    EXPECT_EQ(sample.parameter_sets[0][0] & 0x1F, video::kNalTypeSps);
    EXPECT_EQ(sample.parameter_sets[1][0] & 0x1F, video::kNalTypePps);
    auto annexb = video::avcc_to_annexb(sample.data, 4);
    ASSERT_TRUE(annexb);
    const video::NalSummary summary = video::scan_annexb(*annexb);
    EXPECT_TRUE(summary.key_frame);
    EXPECT_FALSE(summary.has_sps);
    EXPECT_FALSE(summary.has_pps);
  }
  // The sample keeps the timestamp it was submitted with.
  EXPECT_EQ(samples[1].pts_us, 1);
}

TEST(X264Encoder, AnswersPropertiesAsTheStageExpects) {
  X264EncoderFactory factory;
  std::unique_ptr<video::VideoEncoderSession> session;
  ASSERT_EQ(factory.create_session(
                {64, 64, true}, [](auto, auto, auto) {}, session),
            status::kOk);
  struct Case {
    EncoderProperty property;
    video::PropertyValue value;
    video::EncoderStatus expected;
  };
  // Real-time only, no reordering, quality as a double within [0, 1], and a frame QP ceiling no
  // higher than H.264's 51. A key-frame interval of -1 is accepted but 0 is not, a zero data-rate
  // window is an error, and the base-frame-QP support flag cannot be written.
  const Case cases[] = {
      {EncoderProperty::kRealTime, true, status::kOk},
      {EncoderProperty::kRealTime, false, status::kPropertyNotSupported},
      {EncoderProperty::kAllowFrameReordering, false, status::kOk},
      {EncoderProperty::kAllowFrameReordering, true, status::kPropertyNotSupported},
      {EncoderProperty::kQuality, 0.9, status::kOk},
      {EncoderProperty::kQuality, 1.5, status::kParameterError},
      {EncoderProperty::kQuality, std::int32_t{1}, status::kParameterError},
      {EncoderProperty::kAverageBitRate, std::int32_t{4000000}, status::kOk},
      {EncoderProperty::kDataRateLimits, video::DataRateLimit{1000000, 1.0}, status::kOk},
      {EncoderProperty::kDataRateLimits, video::DataRateLimit{1000000, 0.0},
       status::kParameterError},
      {EncoderProperty::kMaxAllowedFrameQP, std::int32_t{20}, status::kOk},
      {EncoderProperty::kMaxAllowedFrameQP, std::int32_t{52}, status::kParameterError},
      {EncoderProperty::kMaxKeyFrameInterval, std::int32_t{-1}, status::kOk},
      {EncoderProperty::kMaxKeyFrameInterval, std::int32_t{0}, status::kParameterError},
      {EncoderProperty::kSupportsBaseFrameQP, true, status::kPropertyReadOnly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session->set_property(c.property, c.value), c.expected)
        << video::property_name(c.property);
  }
  std::optional<video::PropertyValue> value;
  // The read-only flag reads back false: per-frame QP is not offered.
  EXPECT_EQ(session->copy_property(EncoderProperty::kSupportsBaseFrameQP, value), status::kOk);
  EXPECT_EQ(value, video::PropertyValue(false));

  ASSERT_EQ(session->prepare_to_encode_frames(), status::kOk);
  std::vector<std::uint8_t> y(64 * 64, 16), uv(64 * 32, 128);
  std::uint32_t flags = 0;
  const video::Nv12View picture{y.data(), 64, uv.data(), 64, 64, 64};
  // Asking for a per-frame QP (22) on a frame is refused.
  EXPECT_EQ(session->encode_frame(picture, 0, {false, 22.0, std::nullopt}, flags),
            status::kPropertyNotSupported);
  // The same planes described with one dimension as 32 instead of 64. This no longer matches the
  // 64x64 session, so the frame is refused.
  const video::Nv12View smaller{y.data(), 64, uv.data(), 64, 32, 64};
  EXPECT_EQ(session->encode_frame(smaller, 0, {}, flags), status::kParameterError);
  // Rate control changes reach the open encoder.
  EXPECT_EQ(
      session->set_property(EncoderProperty::kDataRateLimits, video::DataRateLimit{2000000, 1.0}),
      status::kOk);
  // After `invalidate`, every encode reports an invalid session.
  session->invalidate();
  EXPECT_EQ(session->encode_frame(picture, 0, {}, flags), status::kInvalidSession);
}

TEST(X264Encoder, RateChangesApplyToTheOpenEncoderWithoutRefusals) {
  log::ScopedCapture logs;
  X264EncoderFactory factory;
  auto context = std::make_shared<video::EncoderOutputContext>();
  auto encoder = video::VideoEncoder::create(factory, config_of(64, 64, 30), context);
  ASSERT_TRUE(encoder);
  const auto pixels = frame_pixels(64, 64, 0);
  const video::RawFrame frame{video::kPixelFormatBgra, {pixels.data(), 64, 64, 256}, 0, nullptr};
  ASSERT_TRUE((*encoder)->encode_frame(frame, true));
  // Only log events after this point are checked for warnings and counted.
  logs.clear();  // creation warns that per-frame QP is not offered
  protocol::CaptureConfig faster = config_of(64, 64, 60);
  faster.bitrate_kbps = 6000;
  EXPECT_TRUE((*encoder)->apply_bitrate_update(faster));
  EXPECT_TRUE((*encoder)->reconfigure_in_place(config_of(64, 64, 30)));
  ASSERT_TRUE((*encoder)->encode_frame(frame, false));
  std::size_t applied = 0;
  for (const auto& event : logs.events()) {
    EXPECT_NE(event.level, log::Level::kWarn) << event.message;
    // One "applied" message is expected from `apply_bitrate_update` and one from
    // `reconfigure_in_place`, and no warning from either.
    if (event.message == "VideoToolbox rate control applied") ++applied;
  }
  EXPECT_EQ(applied, 2u);
}

TEST(X264Encoder, RefusesSizesItCannotEncode) {
  X264EncoderFactory factory;
  // A zero width, an odd width and an odd height are each refused, and no session object is handed
  // back.
  for (const auto& [width, height] : {std::pair{0u, 64u}, {63u, 64u}, {64u, 65u}}) {
    std::unique_ptr<video::VideoEncoderSession> session;
    EXPECT_EQ(factory.create_session(
                  {width, height, true}, [](auto, auto, auto) {}, session),
              status::kParameterError);
    EXPECT_FALSE(session);
  }
}

TEST(X264Encoder, QualityMapsToARateFactor) {
  // The expected points map quality 0 to 51, 0.9 to the given 20 and 1.0 to 0. Quality 0.45 lands
  // halfway between 51 and 20, at 35.5.
  const std::pair<double, double> cases[] = {{0.0, 51.0}, {0.9, 20.0}, {1.0, 0.0}, {0.45, 35.5}};
  for (const auto& [quality, crf] : cases) {
    EXPECT_DOUBLE_EQ(crf_for_quality(quality, 20.0), crf) << quality;
  }
}

}  // namespace
}  // namespace kivo::x264
