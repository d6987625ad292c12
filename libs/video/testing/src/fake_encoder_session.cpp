/*
 * Implements the scripted encoder declared in the header. The factory and every session it creates
 * share one State under one mutex. That State holds the script, which each call reads afresh, plus
 * the record of settings, accepted properties, submitted frames and pictures that the factory's
 * accessors copy out. A session turns each successful submit into an output, delivered at once or,
 * when the script holds output, queued in State until complete_frames or release_held_output. Each
 * session keeps its own invalidated flag, and only the latest session's invalidation touches the
 * shared flag and the held outputs.
 */
#include "kivo/video/testing/fake_encoder_session.hpp"

namespace kivo::video {

struct FakeEncoderFactory::State {
  mutable std::mutex mutex;
  FakeEncoderScript script;
  std::optional<EncoderSessionSettings> settings;
  EncoderOutput output;
  std::vector<std::pair<EncoderProperty, PropertyValue>> properties;
  std::vector<SubmittedFrame> frames;
  std::vector<std::uint8_t> first_luma;
  std::vector<std::vector<std::uint8_t>> pictures;
  bool prepared = false;
  // The latest session's; an older session keeps its own flag, so that a
  // replaced session torn down after its successor leaves that one alone.
  bool invalidated = false;
  // Incremented for each created session, so ids start at 1 and the highest id belongs to the
  // latest session.
  std::uint64_t latest_session = 0;
  // The last int32 key-frame interval accepted; 0 while none has been set.
  std::int32_t key_frame_interval = 0;
  // Frames submitted since the last key frame, counted across sessions.
  std::uint64_t since_key_frame = 0;
  struct Output {
    EncoderStatus status;
    std::uint32_t flags;
    std::optional<EncodedSample> sample;
  };
  std::vector<Output> held;

  // Calls the output function for `outputs`, outside the lock, unless the
  // session has been invalidated meanwhile.
  void deliver(std::vector<Output> outputs) {
    // Copied under the lock and called outside it, so an output handler can call back into the
    // factory without deadlocking on the mutex. This uses the latest session's function and flag,
    // whichever session queued the outputs.
    EncoderOutput function;
    {
      std::lock_guard lock(mutex);
      if (invalidated) return;
      function = output;
    }
    for (Output& out : outputs) function(out.status, out.flags, std::move(out.sample));
  }
};

namespace {

void append_nal(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  const auto length = static_cast<std::uint32_t>(nal.size());
  // Writes the length big-endian in four bytes before the NAL; for example, a 3-byte NAL gets 00
  // 00 00 03 in front.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<std::uint8_t> packed_nv12(const Nv12View& picture) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t row = 0; row < picture.height; ++row) {
    const std::uint8_t* y = picture.y + row * picture.y_stride;
    bytes.insert(bytes.end(), y, y + picture.width);
  }
  for (std::uint32_t row = 0; row < picture.chroma_height(); ++row) {
    const std::uint8_t* uv = picture.uv + row * picture.uv_stride;
    // Each chroma row holds interleaved pairs, so it spans twice chroma_width bytes; any stride
    // padding beyond that is skipped.
    bytes.insert(bytes.end(), uv, uv + 2 * std::size_t{picture.chroma_width()});
  }
  return bytes;
}

namespace {

class FakeSession : public VideoEncoderSession {
 public:
  FakeSession(std::shared_ptr<FakeEncoderFactory::State> state, std::uint64_t id,
              EncoderOutput output)
      : state_(std::move(state)), id_(id), output_(std::move(output)) {}

  EncoderStatus set_property(EncoderProperty property, const PropertyValue& value) override {
    std::lock_guard lock(state_->mutex);
    // Checks run in this order: an invalidated session, then a scripted rejection, then the
    // read-only support property, and only then acceptance.
    if (invalidated_) return encoder_status::kInvalidSession;
    if (auto it = state_->script.rejected.find(property); it != state_->script.rejected.end()) {
      return it->second;
    }
    if (property == EncoderProperty::kSupportsBaseFrameQP) return encoder_status::kPropertyReadOnly;
    if (property == EncoderProperty::kMaxKeyFrameInterval) {
      // The interval is taken only from an int32 value; a value of another type is still accepted
      // and listed.
      if (const auto* frames = std::get_if<std::int32_t>(&value)) {
        state_->key_frame_interval = *frames;
      }
    }
    state_->properties.emplace_back(property, value);
    return encoder_status::kOk;
  }

  EncoderStatus copy_property(EncoderProperty property,
                              std::optional<PropertyValue>& value) override {
    std::lock_guard lock(state_->mutex);
    // Cleared first, so every failure and the kNoValue answer leave it empty.
    value.reset();
    if (property != EncoderProperty::kSupportsBaseFrameQP) {
      return encoder_status::kPropertyNotSupported;
    }
    switch (state_->script.base_qp) {
      case FakeEncoderScript::BaseQpAnswer::kSupported:
        value = true;
        break;
      case FakeEncoderScript::BaseQpAnswer::kUnsupported:
        value = false;
        break;
      case FakeEncoderScript::BaseQpAnswer::kNoValue:
        break;
      case FakeEncoderScript::BaseQpAnswer::kQueryFails:
        return encoder_status::kPropertyNotSupported;
    }
    return encoder_status::kOk;
  }

  EncoderStatus prepare_to_encode_frames() override {
    std::lock_guard lock(state_->mutex);
    // prepared is set only on success, while the scripted status is returned either way.
    if (state_->script.prepare_status == encoder_status::kOk) state_->prepared = true;
    return state_->script.prepare_status;
  }

  EncoderStatus encode_frame(const Nv12View& picture, std::int64_t pts_us,
                             const FrameOptions& options, std::uint32_t& info_flags) override {
    info_flags = 0;
    std::vector<FakeEncoderFactory::State::Output> now;
    {
      std::lock_guard lock(state_->mutex);
      if (invalidated_) return encoder_status::kInvalidSession;
      const FakeEncoderScript& script = state_->script;
      // A scripted encode failure returns before anything is recorded, so frames() lists only
      // submits that got past this check.
      if (script.encode_status != encoder_status::kOk) return script.encode_status;
      const std::int32_t interval = state_->key_frame_interval;
      // A frame is key when none has been recorded yet on this factory, when a key frame is
      // forced, or when the interval is reached. With interval 3 the counter runs 0, 1, 2 and the
      // fourth frame is key again, so frames 1, 4 and 7 are key. An interval of 0 or less leaves
      // only the first and the forced frames as key.
      const bool key =
          state_->frames.empty() || options.force_key_frame ||
          (interval > 0 && state_->since_key_frame + 1 >= static_cast<std::uint64_t>(interval));
      state_->since_key_frame = key ? 0 : state_->since_key_frame + 1;
      state_->frames.push_back({picture.width, picture.height, pts_us, options, key});
      state_->first_luma.push_back(picture.y[0]);
      if (script.keep_pictures) state_->pictures.push_back(packed_nv12(picture));
      // A dropped frame is still recorded but produces no output at all.
      if (script.drop_on_submit) {
        info_flags = encode_info::kFrameDropped;
        return encoder_status::kOk;
      }
      FakeEncoderFactory::State::Output out{script.output_status, 0, std::nullopt};
      // With a failing output status or output_without_sample set, the output carries no sample.
      if (script.output_status == encoder_status::kOk && !script.output_without_sample) {
        EncodedSample sample;
        sample.nal_length_size = 4;
        sample.pts_us = pts_us;
        sample.parameter_sets = {FakeEncoderFactory::sps(), FakeEncoderFactory::pps()};
        if (key && script.in_band_parameter_sets) {
          append_nal(sample.data, FakeEncoderFactory::sps());
          append_nal(sample.data, FakeEncoderFactory::pps());
        }
        // The frame count truncated to one byte, so it wraps after 255 frames; it makes
        // consecutive payloads differ.
        const auto counter = static_cast<std::uint8_t>(state_->frames.size());
        append_nal(sample.data, key ? std::vector<std::uint8_t>{0x65, 0x88, counter}
                                    : std::vector<std::uint8_t>{0x41, 0x9A, counter});
        out.sample = std::move(sample);
      }
      if (script.hold_output) {
        state_->held.push_back(std::move(out));
        // The output waits in State, and the submit reports it as asynchronous.
        info_flags = encode_info::kAsynchronous;
        return encoder_status::kOk;
      }
      now.push_back(std::move(out));
    }
    // Without holding, the output is delivered on the submitting thread before encode_frame
    // returns.
    deliver(std::move(now));
    return encoder_status::kOk;
  }

  EncoderStatus complete_frames() override {
    std::vector<FakeEncoderFactory::State::Output> held;
    {
      std::lock_guard lock(state_->mutex);
      // Takes every held output, including any an older session queued, and sends them through
      // this session's output.
      held.swap(state_->held);
    }
    deliver(std::move(held));
    return encoder_status::kOk;
  }

  void invalidate() override {
    std::lock_guard lock(state_->mutex);
    invalidated_ = true;
    // An older session only marks itself, leaving the shared flag and held outputs to the latest
    // session.
    if (id_ != state_->latest_session) return;
    state_->invalidated = true;
    state_->held.clear();
  }

 private:
  // Calls this session's output for `outputs`, outside the lock, unless it
  // has been invalidated meanwhile.
  void deliver(std::vector<FakeEncoderFactory::State::Output> outputs) {
    {
      std::lock_guard lock(state_->mutex);
      if (invalidated_) return;
    }
    for (auto& out : outputs) output_(out.status, out.flags, std::move(out.sample));
  }

  std::shared_ptr<FakeEncoderFactory::State> state_;
  const std::uint64_t id_;
  const EncoderOutput output_;
  bool invalidated_ = false;  // guarded by state_->mutex
};

}  // namespace

const std::vector<std::uint8_t>& FakeEncoderFactory::sps() {
  static const std::vector<std::uint8_t> bytes{0x67, 0x64, 0x00, 0x1F, 0xAC};
  return bytes;
}

const std::vector<std::uint8_t>& FakeEncoderFactory::pps() {
  static const std::vector<std::uint8_t> bytes{0x68, 0xEE, 0x3C, 0x80};
  return bytes;
}

FakeEncoderFactory::FakeEncoderFactory() : state_(std::make_shared<State>()) {}

EncoderStatus FakeEncoderFactory::create_session(const EncoderSessionSettings& settings,
                                                 EncoderOutput output,
                                                 std::unique_ptr<VideoEncoderSession>& session) {
  std::lock_guard lock(state_->mutex);
  // A scripted failure or a zero size returns before anything is recorded, leaving an earlier
  // session's state as it was.
  if (state_->script.create_status != encoder_status::kOk) return state_->script.create_status;
  if (settings.width == 0 || settings.height == 0) return encoder_status::kParameterError;
  state_->settings = settings;
  state_->output = output;
  // Reset so the new session starts neither invalidated nor prepared.
  state_->invalidated = false;
  state_->prepared = false;
  session = std::make_unique<FakeSession>(state_, ++state_->latest_session, std::move(output));
  return encoder_status::kOk;
}

void FakeEncoderFactory::set_script(FakeEncoderScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::optional<EncoderSessionSettings> FakeEncoderFactory::settings() const {
  std::lock_guard lock(state_->mutex);
  return state_->settings;
}

std::vector<std::pair<EncoderProperty, PropertyValue>> FakeEncoderFactory::properties() const {
  std::lock_guard lock(state_->mutex);
  return state_->properties;
}

std::optional<PropertyValue> FakeEncoderFactory::property(EncoderProperty property) const {
  std::lock_guard lock(state_->mutex);
  // Scans from the end, so the latest accepted value wins.
  for (auto it = state_->properties.rbegin(); it != state_->properties.rend(); ++it) {
    if (it->first == property) return it->second;
  }
  return std::nullopt;
}

std::vector<FakeEncoderFactory::SubmittedFrame> FakeEncoderFactory::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<std::uint8_t> FakeEncoderFactory::first_luma_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->first_luma;
}

std::vector<std::vector<std::uint8_t>> FakeEncoderFactory::pictures() const {
  std::lock_guard lock(state_->mutex);
  return state_->pictures;
}

bool FakeEncoderFactory::prepared() const {
  std::lock_guard lock(state_->mutex);
  return state_->prepared;
}

bool FakeEncoderFactory::invalidated() const {
  std::lock_guard lock(state_->mutex);
  return state_->invalidated;
}

std::size_t FakeEncoderFactory::held_outputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::size_t FakeEncoderFactory::release_held_output() {
  std::vector<State::Output> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->held);
  }
  // Counts the outputs taken, including any left undelivered because the latest session was
  // invalidated in the meantime.
  const std::size_t count = held.size();
  state_->deliver(std::move(held));
  return count;
}

}  // namespace kivo::video
