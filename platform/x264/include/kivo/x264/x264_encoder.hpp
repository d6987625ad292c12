// H.264 encoding with libx264 behind the video encoder session port.
//
// The session is tuned for live screen streaming: no frame reordering (no
// B-frames), no lookahead, sliced threads, so each submitted picture comes
// out of encode_frame at once; High profile with the level chosen by x264;
// no scene-cut key frames, so key frames come from the interval and from
// requests (a requested key frame is an IDR). Rate control is a constant
// rate factor under a VBV that holds the data-rate limit; the QP ceiling then
// yields to the limit (see rate_factor_under_ceiling). Output is length-prefixed
// (4-byte) NAL units with SPS and PPS kept out of the access units and handed
// over as parameter sets. The colour description is signalled in the VUI as
// BT.709 primaries and matrix, sRGB transfer, full range.
#pragma once

#include <memory>
#include <string>

#include "kivo/video/video_encoder_session.hpp"

namespace kivo::x264 {

// The speed preset and the rate factor that quality 0.9 stands for, chosen on
// the screen-content corpus of bench/video_encode_vs_ffmpeg.sh (1080p30, 2
// cores). At equal PSNR, "veryfast" needs about 6% fewer bytes than
// "superfast" and 19% fewer than "ultrafast", and 1080p at 30 fps takes under
// half of one core; "faster" saves about 5% more at 45% more CPU, too much
// for 60 fps on a small machine. Below CRF 20 the
// bytes grow with no gain in PSNR (the QP ceiling of 20 already bounds the
// quality); above it the PSNR drops.
inline constexpr const char* kPreset = "veryfast";
inline constexpr double kQualityCrf = 20.0;

struct X264Tuning {
  std::string preset = kPreset;
  double quality_crf = kQualityCrf;
  // 0: as many threads as x264 finds useful.
  int threads = 0;
};

// The constant rate factor for a quality in 0..1: 0 maps to 51, 0.9 to
// `quality_crf`, 1 to 0, linearly in between.
double crf_for_quality(double quality, double quality_crf);

// The QP ceiling under a data-rate limit. x264's own ceiling is hard: its VBV
// cannot raise QP past it, so a picture that needs more than the limit
// allows would break the limit. With a limit set, the session lifts x264's
// ceiling and holds the given one by steering the rate factor instead: after
// each P frame, the rate factor moves so that the QP quality alone chooses
// (the frame's QP less what the VBV added) lands on the ceiling, never above
// the rate factor the quality asks for (`base`) and at most
// kMaxRateFactorLowering below it. The limit may still raise QP beyond the
// ceiling; that is the point.
inline constexpr double kMaxRateFactorLowering = 12.0;

struct RateFactorStep {
  double base = 0.0;             // the rate factor of the quality setting
  double current = 0.0;          // the rate factor the frame was coded with
  double frame_qp = 0.0;         // the frame's QP
  double raised_by_limit = 0.0;  // effective rate factor less `current`
  double ceiling = 51.0;
};
double rate_factor_under_ceiling(const RateFactorStep& step);

class X264EncoderFactory : public video::VideoEncoderFactory {
 public:
  explicit X264EncoderFactory(X264Tuning tuning = {});

  video::EncoderStatus create_session(
      const video::EncoderSessionSettings& settings, video::EncoderOutput output,
      std::unique_ptr<video::VideoEncoderSession>& session) override;

 private:
  X264Tuning tuning_;
};

}  // namespace kivo::x264
