/*
 * Wraps one compression session. create builds it, applies required and best-effort properties,
 * prepares it and checks for per-frame base-QP support. encode_frame converts each BGRA capture
 * into one reused NV12 picture, which is optionally sharpened and, given a usable change set,
 * rewritten only in the changed regions; it then submits the picture. Output leaves through the
 * shared EncoderOutputContext, whose counters and key-frame request flag are also touched here.
 * Rate updates and reconfiguration reapply rate control on the live session, and tear_down ends
 * the session only after its running output calls have finished.
 */
#include "kivo/video/video_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kivo/core/log.hpp"
#include "kivo/video/color_convert.hpp"

namespace kivo::video {
namespace {

constexpr std::string_view kTarget = "kivo_capture";
// The backend copies what it keeps of a picture, so one picture, written
// again for each frame, is all a session needs.
constexpr std::size_t kIdlePictures = 2;

// Where a region conversion of `changed` wrote.
std::vector<PixelRect> converted_area(const std::vector<PixelRect>& changed, EncodedSize size) {
  std::vector<PixelRect> area;
  area.reserve(changed.size());
  for (const PixelRect& rect : changed) {
    // Each changed rectangle is mapped through converted_region for this size, and those that come
    // out empty are left out.
    const PixelRect part = converted_region(rect, size.width, size.height);
    if (!part.empty()) area.push_back(part);
  }
  return area;
}

KivoError set_property_failed(EncoderStatus status) {
  return KivoError::invalid_message(fmt::format("VTSessionSetProperty failed: {}", status));
}

}  // namespace

// The encoder size is fixed here from the configured dimensions made even; encode_frame rejects
// any capture whose even size differs.
VideoEncoder::VideoEncoder(const protocol::CaptureConfig& config,
                           std::shared_ptr<EncoderOutputContext> context,
                           VideoEncoderOptions options)
    : config_(config),
      size_(even_size(config.width, config.height)),
      context_(std::move(context)),
      options_(options),
      pictures_(kIdlePictures) {}

VideoEncoder::~VideoEncoder() {
  // tear_down does nothing when no session was ever created or it was already torn down.
  tear_down();
}

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::create(
    VideoEncoderFactory& factory, const protocol::CaptureConfig& config,
    std::shared_ptr<EncoderOutputContext> context, VideoEncoderOptions options) {
  KIVO_TRY(validate_capture_config(config));
  std::unique_ptr<VideoEncoder> encoder(new VideoEncoder(config, std::move(context), options));
  EncoderCounters& counters = encoder->context_->counters;

  const EncoderSessionSettings settings{encoder->size_.width, encoder->size_.height, true};
  // The callback holds the context by shared pointer, so the counters, queue and flags it writes
  // live as long as the session keeps the callback, even after this encoder is gone.
  EncoderOutput output = [context = encoder->context_](EncoderStatus status, std::uint32_t flags,
                                                       std::optional<EncodedSample> sample) {
    handle_encoder_output(*context, status, flags, std::move(sample));
  };
  std::unique_ptr<VideoEncoderSession> session;
  EncoderStatus status = factory.create_session(settings, std::move(output), session);
  if (status != encoder_status::kOk || !session) {
    // A success status with no session is reported as kInvalidSession, so the error text never
    // carries a success code.
    if (status == encoder_status::kOk) status = encoder_status::kInvalidSession;
    counters.record_encoder_error(status, "VTCompressionSessionCreate failed");
    return fail(
        KivoError::invalid_message(fmt::format("VTCompressionSessionCreate failed: {}", status)));
  }
  encoder->session_ = std::move(session);
  // From here on, returning the error destroys `encoder`, whose destructor
  // invalidates the session and waits for its output calls.

  KIVO_TRY(encoder->set_required(EncoderProperty::kRealTime, true));
  // A property that set_required fails to set aborts creation, but unlike creation and preparation
  // failures it is not recorded as the counters' last error.
  KIVO_TRY(encoder->set_required(EncoderProperty::kExpectedFrameRate,
                                 static_cast<std::int32_t>(config.fps)));
  KIVO_TRY(encoder->set_required(EncoderProperty::kPrioritizeEncodingSpeedOverQuality, false));
  KIVO_TRY(encoder->set_required(EncoderProperty::kAllowFrameReordering, false));
  KIVO_TRY(encoder->apply_rate_control(config));
  KIVO_TRY(encoder->set_key_frame_interval(config.fps));
  KIVO_TRY(encoder->set_required(EncoderProperty::kProfileLevel, ProfileLevel::kH264HighAutoLevel));

  // Preparation comes only after every property has been set.
  status = encoder->session_->prepare_to_encode_frames();
  if (status != encoder_status::kOk) {
    counters.record_encoder_error(status, "VTCompressionSessionPrepareToEncodeFrames failed");
    return fail(KivoError::invalid_message(
        fmt::format("VTCompressionSessionPrepareToEncodeFrames failed: {}", status)));
  }
  // Queried after preparation; the answer decides whether encode_frame passes kBaseFrameQp with
  // each frame.
  encoder->query_base_frame_qp();
  return encoder;
}

Result<void> VideoEncoder::set_required(EncoderProperty property, const PropertyValue& value) {
  const EncoderStatus status = session_->set_property(property, value);
  if (status != encoder_status::kOk) return fail(set_property_failed(status));
  return ok();
}

void VideoEncoder::query_base_frame_qp() {
  std::optional<PropertyValue> value;
  const EncoderStatus status =
      session_->copy_property(EncoderProperty::kSupportsBaseFrameQP, value);
  // Cleared first, so every path except an explicit true leaves the bit-rate fallback in place.
  use_base_frame_qp_ = false;
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget,
              "VideoToolbox BaseFrameQP support query failed; falling back to AverageBitRate ABR "
              "rate control",
              log::field("status", status));
  } else if (!value) {
    KIVO_WARN(kTarget,
              "VideoToolbox BaseFrameQP support query returned no value; falling back to "
              "AverageBitRate ABR rate control");
  } else if (const bool* supported = std::get_if<bool>(&*value); supported && *supported) {
    // A false value, or a value of any type other than bool, reaches the last branch and keeps the
    // fallback.
    use_base_frame_qp_ = true;
    KIVO_INFO(kTarget, "VideoToolbox BaseFrameQP supported; using per-frame QP constant quality",
              log::field("base_frame_qp", kBaseFrameQp));
  } else {
    KIVO_WARN(kTarget,
              "VideoToolbox encoder does not support BaseFrameQP; falling back to AverageBitRate "
              "ABR rate control");
  }
}

Result<void> VideoEncoder::apply_rate_control(const protocol::CaptureConfig& config) {
  // Quality is tried first. Only if it is rejected is an average bit rate set, and only that
  // fallback's failure is fatal; every later property here is best-effort and only logged.
  EncoderStatus status = session_->set_property(EncoderProperty::kQuality, kEncoderQuality);
  const bool used_quality = status == encoder_status::kOk;
  if (!used_quality) {
    KIVO_WARN(kTarget, "VideoToolbox Quality rejected; falling back to AverageBitRate",
              log::field("error", status), log::field("quality", kEncoderQuality));
    status = session_->set_property(EncoderProperty::kAverageBitRate,
                                    average_bit_rate(config.bitrate_kbps));
    if (status != encoder_status::kOk) return fail(set_property_failed(status));
  }

  // Derived from the configured kilobits per second by data_rate_limit_bytes, and applied over a
  // window of kDataRateWindowSeconds.
  const std::int64_t limit_bytes = data_rate_limit_bytes(config.bitrate_kbps);
  status = session_->set_property(EncoderProperty::kDataRateLimits,
                                  DataRateLimit{limit_bytes, kDataRateWindowSeconds});
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget, "VideoToolbox DataRateLimits rejected", log::field("error", status),
              log::field("limit_bytes", limit_bytes),
              log::field("window_seconds", kDataRateWindowSeconds));
  }

  status = session_->set_property(EncoderProperty::kMaxAllowedFrameQP, kMaxAllowedFrameQp);
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget, "VideoToolbox MaxAllowedFrameQP rejected", log::field("error", status),
              log::field("max_allowed_frame_qp", kMaxAllowedFrameQp));
  }

  status = session_->set_property(EncoderProperty::kColorPrimaries, ColorPrimaries::kItuR709);
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget, "VideoToolbox ColorPrimaries rejected", log::field("error", status));
  }
  status = session_->set_property(EncoderProperty::kTransferFunction, TransferFunction::kSrgb);
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget, "VideoToolbox TransferFunction rejected", log::field("error", status));
  }
  status = session_->set_property(EncoderProperty::kYCbCrMatrix, YCbCrMatrix::kItuR709);
  if (status != encoder_status::kOk) {
    KIVO_WARN(kTarget, "VideoToolbox YCbCrMatrix rejected", log::field("error", status));
  }

  KIVO_INFO(kTarget, "VideoToolbox rate control applied",
            log::field("bitrate_kbps", config.bitrate_kbps), log::field("quality", kEncoderQuality),
            log::field("used_quality", used_quality),
            log::field("max_allowed_frame_qp", kMaxAllowedFrameQp),
            log::field("data_rate_limit_bytes", limit_bytes));
  return ok();
}

Result<void> VideoEncoder::set_key_frame_interval(std::uint32_t fps) {
  return set_required(EncoderProperty::kMaxKeyFrameInterval, key_frame_interval(fps));
}

Result<void> VideoEncoder::encode_frame(const RawFrame& frame, bool force_key_frame) {
  // After tear_down the session is gone, so every later encode is refused.
  if (!session_) return fail(KivoError::invalid_message("video encoder session torn down"));
  if (frame.pixel_format != kPixelFormatBgra) {
    return fail(KivoError::invalid_message(
        fmt::format("expected BGRA capture pixel format, got {:x}", frame.pixel_format)));
  }
  const EncodedSize size = even_size(frame.image.width, frame.image.height);
  // The stride must hold at least 4 bytes per BGRA pixel across the full width.
  if (size.width == 0 || size.height == 0 || frame.image.data == nullptr ||
      frame.image.stride < 4 * std::size_t{frame.image.width}) {
    return fail(KivoError::invalid_message(
        fmt::format("BGRA capture size {}x{} is not a valid even NV12 size", frame.image.width,
                    frame.image.height)));
  }
  if (size != size_) {
    return fail(KivoError::invalid_message(
        fmt::format("BGRA capture size {}x{} does not match the encoder size {}x{}",
                    frame.image.width, frame.image.height, size_.width, size_.height)));
  }

  // The even part of the frame; an odd last row or column is left out.
  const BgraView source{frame.image.data, size.width, size.height, frame.image.stride};
  // Sharpening happens on the way into the picture. Either pass fails only
  // on a geometry, which would fail the other pass too: there is no
  // unsharpened fallback to take.
  const bool partial = options_.sharpen && !force_key_frame && frame.changes != nullptr &&
                       frame.changes->relative_to(converted_serial_);
  // The session copies what it keeps, so the one picture is written again
  // in place, whole or in part.
  if (converted_.width() != size.width || converted_.height() != size.height) {
    // A new picture is acquired only when the size changes. Otherwise the same picture is
    // overwritten, which is what lets a partial conversion keep the regions left from earlier
    // frames.
    converted_ = pictures_.acquire_nv12(size.width, size.height);
  }
  // Cleared before converting, so a failed conversion leaves no serial for a later partial update
  // to build on. It is set again only after success, and only when the frame carries a change set.
  converted_serial_ = 0;
  const Nv12View picture = converted_.view();
  // Without sharpening the whole frame is always converted; region conversion is used only
  // together with sharpening.
  const bool converted = partial
                             ? sharpen_bgra_to_nv12_region(source, picture, frame.changes->changed)
                         : options_.sharpen ? sharpen_bgra_to_nv12(source, picture)
                                            : bgra_to_nv12(source, picture);
  if (!converted) {
    return fail(KivoError::invalid_message(
        "vImageConvert_ARGB8888To420Yp8_CbCr8 failed: picture geometry"));
  }
  if (frame.changes != nullptr) converted_serial_ = frame.changes->serial;

  FrameOptions options;
  options.force_key_frame = force_key_frame;
  // The picture differs from the one submitted before only where it was
  // converted again (the sharpening reaches one pixel further).
  if (partial) options.changed = converted_area(frame.changes->changed, size);
  // Set only when the session reported base-QP support at creation.
  if (use_base_frame_qp_) options.base_frame_qp = kBaseFrameQp;
  std::uint32_t info_flags = 0;
  EncoderCounters& counters = context_->counters;
  const EncoderStatus status = session_->encode_frame(picture, frame.pts_us, options, info_flags);
  if (status != encoder_status::kOk) {
    counters.submit_errors.fetch_add(1);
    counters.record_encoder_error(status, "VTCompressionSessionEncodeFrame failed");
    return fail(KivoError::invalid_message(
        fmt::format("VTCompressionSessionEncodeFrame failed: {}", status)));
  }
  counters.submit_ok.fetch_add(1);
  // A frame dropped at submit is counted together with the frames the output call reports as
  // dropped.
  if ((info_flags & encode_info::kFrameDropped) != 0) counters.output_dropped.fetch_add(1);
  return ok();
}

Result<void> VideoEncoder::apply_bitrate_update(const protocol::CaptureConfig& requested) {
  protocol::CaptureConfig next = requested;
  // When the request names the current window, the current width and height are kept. A bitrate
  // update therefore never resizes, and a request differing only in size for that window counts as
  // unchanged.
  if (next.window_id && next.window_id == config_.window_id) {
    next.width = config_.width;
    next.height = config_.height;
  }
  // An unchanged configuration still requests a key frame.
  if (next == config_) {
    context_->flags.request.store(true);
    return ok();
  }
  KIVO_TRY(apply_rate_control(next));
  KIVO_TRY(set_key_frame_interval(next.fps));
  // config_ is replaced only after both property updates have succeeded.
  config_ = next;
  context_->flags.request.store(true);
  return ok();
}

Result<void> VideoEncoder::reconfigure_in_place(const protocol::CaptureConfig& config) {
  const bool fps_changed = config.fps != config_.fps;
  // config_ takes the new values before they are applied, so it holds them even when applying them
  // fails.
  config_ = config;
  KIVO_TRY(apply_rate_control(config));
  KIVO_TRY(set_key_frame_interval(config.fps));
  // A key frame is requested only when the frame rate changed.
  if (fps_changed) context_->flags.request.store(true);
  return ok();
}

void VideoEncoder::tear_down() {
  if (!session_) return;
  // Pending frames are flushed first, then the session is invalidated, then running output calls
  // are waited for. Only after that is the session released, so none of those calls can run
  // against a released session.
  session_->complete_frames();
  session_->invalidate();
  context_->activity.wait_idle();
  session_.reset();
}

}  // namespace kivo::video
