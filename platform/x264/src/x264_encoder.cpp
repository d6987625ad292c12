#include "kivo/x264/x264_encoder.hpp"

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kivo/core/log.hpp"

namespace kivo::x264 {
namespace {

using video::EncoderProperty;
using video::EncoderStatus;
namespace status = video::encoder_status;

constexpr std::string_view kTarget = "kivo_capture";

// H.264 VUI code points (ITU-T H.273).
constexpr int kColourPrimariesBt709 = 1;
constexpr int kTransferIec61966_2_1 = 13;
constexpr int kMatrixBt709 = 1;

// The largest QP of 8-bit H.264.
constexpr int kQpMax = 51;
// Rate factor moves smaller than this are not worth a reconfiguration.
constexpr double kRateFactorStep = 0.25;

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kLengthPrefix = 4;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_from_x264(void*, int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (level <= X264_LOG_ERROR) {
    KIVO_WARN(kTarget, "x264 error", log::debug_field("message", message));
  } else {
    KIVO_DEBUG(kTarget, "x264 message", log::debug_field("message", message));
  }
}
#pragma GCC diagnostic pop

template <class T>
const T* as(const video::PropertyValue& value) {
  return std::get_if<T>(&value);
}

class X264Session : public video::VideoEncoderSession {
 public:
  X264Session(const x264_param_t& param, video::EncoderOutput output, X264Tuning tuning)
      : settings_{.param = param, .qp_ceiling = kQpMax, .base_rate_factor = param.rc.f_rf_constant},
        output_(std::move(output)),
        tuning_(std::move(tuning)) {}

  ~X264Session() override { close(); }

  EncoderStatus set_property(EncoderProperty property, const video::PropertyValue& value) override {
    if (invalidated_) return status::kInvalidSession;
    Settings next = settings_;
    const EncoderStatus result = apply(next, property, value);
    if (result != status::kOk) return result;
    if (encoder_ != nullptr) {
      // The QP ceiling of an open encoder with a data-rate limit is held by
      // the rate factor (see steer_rate_factor), starting from the base.
      if (soft_ceiling_) next.param.rc.i_qp_max = kQpMax;
      if (x264_encoder_reconfig(encoder_, &next.param) < 0) return status::kParameterError;
    }
    settings_ = next;
    return status::kOk;
  }

  EncoderStatus copy_property(EncoderProperty property,
                              std::optional<video::PropertyValue>& value) override {
    value.reset();
    if (invalidated_) return status::kInvalidSession;
    // Per-frame QP is not offered: x264's forced QP would bypass the
    // quality and data-rate settings this stage relies on.
    if (property == EncoderProperty::kSupportsBaseFrameQP) {
      value = false;
      return status::kOk;
    }
    return status::kPropertyNotSupported;
  }

  EncoderStatus prepare_to_encode_frames() override {
    if (invalidated_) return status::kInvalidSession;
    if (encoder_ != nullptr) return status::kOk;
    x264_param_t& param = settings_.param;
    // x264's QP ceiling is hard: the VBV could not raise QP past it to hold
    // the data-rate limit. With a limit, the limit wins: x264 may use every
    // QP, and the ceiling bounds what quality alone chooses instead.
    soft_ceiling_ = param.rc.i_rc_method == X264_RC_CRF && param.rc.i_vbv_max_bitrate > 0 &&
                    param.rc.i_vbv_buffer_size > 0 && settings_.qp_ceiling < kQpMax;
    param.rc.i_qp_max = soft_ceiling_ ? kQpMax : settings_.qp_ceiling;
    // Adaptive quantisation moves each macroblock's QP around the frame's; a
    // hard ceiling clipped the macroblocks above it, which no rate factor
    // can do. Without it every macroblock keeps the frame's QP, and the
    // steered frame QP is the ceiling the hard one was.
    if (soft_ceiling_) param.rc.i_aq_mode = X264_AQ_NONE;
    if (x264_param_apply_profile(&param, "high") < 0) return status::kParameterError;
    encoder_ = x264_encoder_open(&param);
    if (encoder_ == nullptr) return status::kEncoderFailed;
    return read_parameter_sets();
  }

  EncoderStatus encode_frame(const video::Nv12View& picture, std::int64_t pts_us,
                             const video::FrameOptions& options,
                             std::uint32_t& info_flags) override {
    info_flags = 0;
    if (invalidated_) return status::kInvalidSession;
    if (encoder_ == nullptr) {
      const EncoderStatus prepared = prepare_to_encode_frames();
      if (prepared != status::kOk) return prepared;
    }
    if (options.base_frame_qp) return status::kPropertyNotSupported;
    if (static_cast<int>(picture.width) != settings_.param.i_width ||
        static_cast<int>(picture.height) != settings_.param.i_height || picture.y == nullptr ||
        picture.uv == nullptr) {
      return status::kParameterError;
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = picture.y;
    in.img.i_stride[0] = static_cast<int>(picture.y_stride);
    in.img.plane[1] = picture.uv;
    in.img.i_stride[1] = static_cast<int>(picture.uv_stride);
    in.i_pts = pts_us;
    in.i_type = options.force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    if (options.changed && !options.force_key_frame) {
      in.prop.mb_info = constant_macroblocks(*options.changed);
      in.prop.mb_info_free = std::free;
    }
    return encode(&in);
  }

  EncoderStatus complete_frames() override {
    if (invalidated_ || encoder_ == nullptr) return status::kOk;
    while (x264_encoder_delayed_frames(encoder_) > 0) {
      const EncoderStatus result = encode(nullptr);
      if (result != status::kOk) return result;
    }
    return status::kOk;
  }

  void invalidate() override {
    invalidated_ = true;
    close();
  }

 private:
  // One flag per 16x16 macroblock, X264_MBINFO_CONSTANT where no changed
  // pixel lies, so that the encoder need not analyse what it can skip;
  // x264 frees it with std::free once done. Null when it cannot be made.
  std::uint8_t* constant_macroblocks(const std::vector<PixelRect>& changed) const {
    const auto columns = static_cast<std::int64_t>((settings_.param.i_width + 15) / 16);
    const auto rows = static_cast<std::int64_t>((settings_.param.i_height + 15) / 16);
    auto* flags = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(columns * rows)));
    if (flags == nullptr) return nullptr;
    std::memset(flags, X264_MBINFO_CONSTANT, static_cast<std::size_t>(columns * rows));
    for (const PixelRect& rect : changed) {
      if (rect.empty()) continue;
      const std::int64_t first_column = std::clamp<std::int64_t>(rect.x / 16, 0, columns);
      const std::int64_t first_row = std::clamp<std::int64_t>(rect.y / 16, 0, rows);
      const std::int64_t end_column =
          std::clamp<std::int64_t>((rect.x + rect.width + 15) / 16, 0, columns);
      const std::int64_t end_row =
          std::clamp<std::int64_t>((rect.y + rect.height + 15) / 16, 0, rows);
      for (std::int64_t row = first_row; row < end_row; ++row) {
        std::memset(flags + row * columns + first_column, 0,
                    static_cast<std::size_t>(std::max<std::int64_t>(end_column - first_column, 0)));
      }
    }
    return flags;
  }

  // The encoder's parameters, and the two settings they do not hold as
  // given: the QP ceiling (see prepare_to_encode_frames) and the rate factor
  // that the quality asks for (the encoder's own may sit below it).
  struct Settings {
    x264_param_t param;
    int qp_ceiling = kQpMax;
    double base_rate_factor = 0.0;
  };

  EncoderStatus apply(Settings& settings, EncoderProperty property,
                      const video::PropertyValue& value) const {
    x264_param_t& param = settings.param;
    switch (property) {
      case EncoderProperty::kRealTime: {
        // The session is real-time by construction; it cannot be anything else.
        const bool* on = as<bool>(value);
        if (on == nullptr) return status::kParameterError;
        return *on ? status::kOk : status::kPropertyNotSupported;
      }
      case EncoderProperty::kExpectedFrameRate: {
        const std::int32_t* fps = as<std::int32_t>(value);
        if (fps == nullptr || *fps <= 0) return status::kParameterError;
        param.i_fps_num = static_cast<std::uint32_t>(*fps);
        param.i_fps_den = 1;
        return status::kOk;
      }
      case EncoderProperty::kPrioritizeEncodingSpeedOverQuality: {
        const bool* speed = as<bool>(value);
        if (speed == nullptr) return status::kParameterError;
        // The preset already weighs speed against quality.
        return *speed ? status::kPropertyNotSupported : status::kOk;
      }
      case EncoderProperty::kAllowFrameReordering: {
        const bool* reorder = as<bool>(value);
        if (reorder == nullptr) return status::kParameterError;
        if (*reorder) return status::kPropertyNotSupported;
        param.i_bframe = 0;
        return status::kOk;
      }
      case EncoderProperty::kQuality: {
        const double* quality = as<double>(value);
        if (quality == nullptr || !(*quality >= 0.0 && *quality <= 1.0)) {
          return status::kParameterError;
        }
        param.rc.i_rc_method = X264_RC_CRF;
        settings.base_rate_factor = crf_for_quality(*quality, tuning_.quality_crf);
        param.rc.f_rf_constant = static_cast<float>(settings.base_rate_factor);
        return status::kOk;
      }
      case EncoderProperty::kAverageBitRate: {
        const std::int32_t* bits = as<std::int32_t>(value);
        if (bits == nullptr || *bits <= 0) return status::kParameterError;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = std::max(1, *bits / 1000);
        return status::kOk;
      }
      case EncoderProperty::kDataRateLimits: {
        const video::DataRateLimit* limit = as<video::DataRateLimit>(value);
        if (limit == nullptr || limit->bytes <= 0 || !(limit->seconds > 0.0)) {
          return status::kParameterError;
        }
        // At most `bytes` in any window of `seconds`. A VBV never lets a
        // window of that length carry more than its buffer plus its rate
        // times the window, so the two share the bytes: half for the buffer
        // (what one key frame may take), half for the rate (what a moving
        // picture sustains).
        const double kilobits = static_cast<double>(limit->bytes) * 8.0 / 1000.0;
        const double max_int = static_cast<double>(std::numeric_limits<int>::max());
        param.rc.i_vbv_max_bitrate =
            static_cast<int>(std::clamp(kilobits / 2.0 / limit->seconds, 1.0, max_int));
        param.rc.i_vbv_buffer_size = static_cast<int>(std::clamp(kilobits / 2.0, 1.0, max_int));
        return status::kOk;
      }
      case EncoderProperty::kMaxAllowedFrameQP: {
        const std::int32_t* qp = as<std::int32_t>(value);
        if (qp == nullptr || *qp < 0 || *qp > kQpMax) return status::kParameterError;
        settings.qp_ceiling = *qp;
        return status::kOk;
      }
      case EncoderProperty::kMaxKeyFrameInterval: {
        const std::int32_t* frames = as<std::int32_t>(value);
        if (frames == nullptr || *frames == 0 || *frames < -1) return status::kParameterError;
        param.i_keyint_max = *frames == -1 ? X264_KEYINT_MAX_INFINITE : *frames;
        param.i_keyint_min = X264_KEYINT_MIN_AUTO;
        param.i_scenecut_threshold = 0;
        return status::kOk;
      }
      case EncoderProperty::kProfileLevel:
        if (as<video::ProfileLevel>(value) == nullptr) return status::kParameterError;
        // High is applied when the encoder opens; the level is x264's choice.
        param.i_level_idc = -1;
        return status::kOk;
      case EncoderProperty::kColorPrimaries:
        if (as<video::ColorPrimaries>(value) == nullptr) return status::kParameterError;
        param.vui.i_colorprim = kColourPrimariesBt709;
        return status::kOk;
      case EncoderProperty::kTransferFunction:
        if (as<video::TransferFunction>(value) == nullptr) return status::kParameterError;
        param.vui.i_transfer = kTransferIec61966_2_1;
        return status::kOk;
      case EncoderProperty::kYCbCrMatrix:
        if (as<video::YCbCrMatrix>(value) == nullptr) return status::kParameterError;
        param.vui.i_colmatrix = kMatrixBt709;
        return status::kOk;
      case EncoderProperty::kSupportsBaseFrameQP:
        return status::kPropertyReadOnly;
    }
    return status::kPropertyNotSupported;
  }

  EncoderStatus read_parameter_sets() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return status::kEncoderFailed;
    parameter_sets_.clear();
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != kNalSps && nals[i].i_type != kNalPps) continue;
      if (nals[i].i_payload <= kLengthPrefix) continue;
      parameter_sets_.emplace_back(nals[i].p_payload + kLengthPrefix,
                                   nals[i].p_payload + nals[i].i_payload);
    }
    return status::kOk;
  }

  EncoderStatus encode(x264_picture_t* in) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, in, &out);
    if (size < 0) return status::kEncoderFailed;
    if (size == 0) return status::kOk;  // held by the encoder; comes out later
    if (soft_ceiling_ && out.i_type == X264_TYPE_P) steer_rate_factor(out);
    video::EncodedSample sample;
    sample.nal_length_size = kLengthPrefix;
    sample.pts_us = out.i_pts;
    sample.parameter_sets = parameter_sets_;
    // The NAL units of one call are contiguous, each behind its length.
    sample.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    output_(status::kOk, 0, std::move(sample));
    return status::kOk;
  }

  // Moves the rate factor so that the next P frames' quality-driven QP
  // stays at or below the ceiling.
  void steer_rate_factor(const x264_picture_t& out) {
    x264_param_t& param = settings_.param;
    const double current = param.rc.f_rf_constant;
    const double next =
        rate_factor_under_ceiling({.base = settings_.base_rate_factor,
                                   .current = current,
                                   .frame_qp = out.i_qpplus1 - 1.0,
                                   .raised_by_limit = out.prop.f_crf_avg - current,
                                   .ceiling = static_cast<double>(settings_.qp_ceiling)});
    if (std::abs(next - current) < kRateFactorStep) return;
    x264_param_t steered = param;
    steered.rc.f_rf_constant = static_cast<float>(next);
    if (x264_encoder_reconfig(encoder_, &steered) == 0) param = steered;
  }

  void close() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  Settings settings_;
  bool soft_ceiling_ = false;
  video::EncoderOutput output_;
  X264Tuning tuning_;
  x264_t* encoder_ = nullptr;
  bool invalidated_ = false;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
};

}  // namespace

double crf_for_quality(double quality, double quality_crf) {
  constexpr double kWorst = 51.0;
  constexpr double kAnchor = 0.9;
  quality = std::clamp(quality, 0.0, 1.0);
  if (quality <= kAnchor) return kWorst - (kWorst - quality_crf) * quality / kAnchor;
  return quality_crf * (1.0 - quality) / (1.0 - kAnchor);
}

double rate_factor_under_ceiling(const RateFactorStep& step) {
  const double quality_qp = step.frame_qp - std::max(0.0, step.raised_by_limit);
  const double wanted = step.current + step.ceiling - quality_qp;
  return std::clamp(wanted, std::max(0.0, step.base - kMaxRateFactorLowering), step.base);
}

X264EncoderFactory::X264EncoderFactory(X264Tuning tuning) : tuning_(std::move(tuning)) {}

EncoderStatus X264EncoderFactory::create_session(
    const video::EncoderSessionSettings& settings, video::EncoderOutput output,
    std::unique_ptr<video::VideoEncoderSession>& session) {
  if (settings.width == 0 || settings.height == 0 || settings.width % 2 != 0 ||
      settings.height % 2 != 0 || settings.width > 16384 || settings.height > 16384 || !output) {
    return status::kParameterError;
  }
  x264_param_t param;
  if (x264_param_default_preset(&param, tuning_.preset.c_str(), "zerolatency") < 0) {
    return status::kParameterError;
  }
  param.i_width = static_cast<int>(settings.width);
  param.i_height = static_cast<int>(settings.height);
  param.i_csp = X264_CSP_NV12;
  param.i_threads = tuning_.threads == 0 ? X264_THREADS_AUTO : tuning_.threads;
  param.i_bframe = 0;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.i_scenecut_threshold = 0;
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.b_aud = 0;
  // Frames may say which macroblocks did not change (FrameOptions::changed).
  param.analyse.b_mb_info = 1;
  // The conversion produces full-range samples.
  param.vui.b_fullrange = 1;
  param.i_log_level = X264_LOG_WARNING;
  param.pf_log = log_from_x264;
  session = std::make_unique<X264Session>(param, std::move(output), tuning_);
  return status::kOk;
}

}  // namespace kivo::x264
