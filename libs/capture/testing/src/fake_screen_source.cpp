/*
 * Provides a scriptable test double for the screen capture source. FakeScreenSource answers
 * content requests as its ContentScript says and creates streams. Each stream is backed by a
 * FakeStreamControl that the source keeps in streams_, so a test can inspect it and drive it after
 * the stream object is gone. FakeScreenStream forwards every ScreenStream call to its control. The
 * control records each call by name, answers completions as its FakeStreamScript says, and lets
 * tests push screen, audio and error callbacks into the StreamOutput. mutex_ guards the state, and
 * callback_mutex_ orders deliveries against wait_for_callbacks and mark_destroyed, so no delivery
 * reaches the output once destruction is marked.
 */
#include "kivo/capture/testing/fake_screen_source.hpp"

namespace kivo::capture {
namespace {

// Gives the suffix for recorded call names, so "add_output screen" or "remove_output audio"; every
// type other than kScreen is named audio.
const char* output_name(OutputType type) {
  return type == OutputType::kScreen ? "screen" : "audio";
}

// Holds only a shared pointer to its control, so the control outlives the stream and stays
// inspectable through FakeScreenSource::streams().
class FakeScreenStream final : public ScreenStream {
 public:
  explicit FakeScreenStream(std::shared_ptr<FakeStreamControl> control)
      : control_(std::move(control)) {}
  // Marking the control destroyed is what puts "destroyed" at the end of the call log that tests
  // check.
  ~FakeScreenStream() override { control_->mark_destroyed(); }

  Result<void> add_output(OutputType type) override { return control_->add_output(type); }
  Result<void> remove_output(OutputType type) override { return control_->remove_output(type); }
  void start_capture(Completion done) override { control_->start_capture(std::move(done)); }
  void stop_capture(Completion done) override { control_->stop_capture(std::move(done)); }
  void update_configuration(const StreamConfiguration& configuration, Completion done) override {
    control_->update_configuration(configuration, std::move(done));
  }
  void wait_for_callbacks() override { control_->wait_for_callbacks(); }

 private:
  std::shared_ptr<FakeStreamControl> control_;
};

}  // namespace

// The script arrives by value, so each control keeps the script in force when it was created; a
// later set_stream_script affects only streams created after it.
FakeStreamControl::FakeStreamControl(ContentFilter filter, StreamConfiguration configuration,
                                     std::shared_ptr<StreamOutput> output, FakeStreamScript script)
    : filter_(filter),
      script_(std::move(script)),
      configuration_(std::move(configuration)),
      output_(std::move(output)) {}

// Each getter returns a copy taken under mutex_, so a test thread reads a consistent snapshot
// while callbacks may run on another thread.
StreamConfiguration FakeStreamControl::configuration() const {
  std::lock_guard guard(mutex_);
  return configuration_;
}

std::vector<std::string> FakeStreamControl::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

bool FakeStreamControl::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

bool FakeStreamControl::destroyed() const {
  std::lock_guard guard(mutex_);
  return destroyed_;
}

void FakeStreamControl::record(std::string call) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
}

// callback_mutex_ is taken before mutex_, the same order as mark_destroyed, so neither can
// deadlock the other. mutex_ is released before the output is called, so the output may call back
// into methods that take mutex_. Returns false after destruction or before add_output(kScreen) has
// succeeded.
bool FakeStreamControl::deliver_screen(ScreenSample sample) {
  std::lock_guard callback(callback_mutex_);
  std::shared_ptr<StreamOutput> output;
  {
    std::lock_guard guard(mutex_);
    if (destroyed_ || !screen_output_) return false;
    output = output_;
  }
  output->on_screen_sample(std::move(sample));
  return true;
}

bool FakeStreamControl::deliver_audio(AudioSample sample) {
  std::lock_guard callback(callback_mutex_);
  std::shared_ptr<StreamOutput> output;
  {
    std::lock_guard guard(mutex_);
    // Audio also needs captures_audio in the current configuration, so once an update turns audio
    // off, further audio samples are refused.
    if (destroyed_ || !audio_output_ || !configuration_.captures_audio) return false;
    output = output_;
  }
  output->on_audio_sample(std::move(sample));
  return true;
}

// Builds a 4 by 2 point sample at scale 1, with a matching 4 by 2 pixel image only when with_image
// is set. It passes the status through unchanged and then goes through deliver_screen, so the same
// refusals apply.
bool FakeStreamControl::deliver_status(std::optional<std::int64_t> status, bool with_image) {
  ScreenSample sample;
  sample.attachments.status = status;
  sample.attachments.bounding_rect = protocol::Rect{{0, 0}, {4, 2}};
  sample.attachments.screen_rect = protocol::Rect{{0, 0}, {4, 2}};
  sample.attachments.scale_factor = 1.0;
  sample.attachments.content_scale = 1.0;
  if (with_image) sample.image = PixelBuffer::allocate(4, 2);
  sample.display_time = std::chrono::steady_clock::now();
  return deliver_screen(std::move(sample));
}

// Only the first error stop is delivered; later calls and calls after destruction return false.
// started_ is cleared so that stop_capture can tell the stream had already ended.
bool FakeStreamControl::stop_with_error(StreamError error) {
  std::lock_guard callback(callback_mutex_);
  std::shared_ptr<StreamOutput> output;
  {
    std::lock_guard guard(mutex_);
    if (destroyed_ || stopped_by_error_) return false;
    stopped_by_error_ = true;
    started_ = false;
    output = output_;
  }
  output->on_stopped_with_error(std::move(error));
  return true;
}

Result<void> FakeStreamControl::add_output(OutputType type) {
  // The call is recorded before the refusal check, so refused attempts still appear in calls().
  record(std::string("add_output ") + output_name(type));
  const bool refuse =
      type == OutputType::kScreen ? script_.refuse_screen_output : script_.refuse_audio_output;
  // A refusal leaves the output flag untouched, so deliveries of that type keep failing.
  if (refuse) return fail(KivoError::invalid_message(FakeScreenSource::kFakeError.description));
  std::lock_guard guard(mutex_);
  (type == OutputType::kScreen ? screen_output_ : audio_output_) = true;
  return ok();
}

Result<void> FakeStreamControl::remove_output(OutputType type) {
  record(std::string("remove_output ") + output_name(type));
  // One flag refuses removal of both output types.
  if (script_.refuse_remove_output) {
    return fail(KivoError::invalid_message(FakeScreenSource::kFakeError.description));
  }
  std::lock_guard guard(mutex_);
  (type == OutputType::kScreen ? screen_output_ : audio_output_) = false;
  return ok();
}

// kSucceed completes with no error and kFail with kFakeError. kNever drops the completion without
// calling it. kHold parks it in the given slot, replacing and discarding anything already held,
// until a finish_held_* call. Completions run without mutex_ held, so they may call back into the
// control.
void FakeStreamControl::run(CompletionScript script, Completion done,
                            std::optional<Completion>& held) {
  switch (script) {
    case CompletionScript::kSucceed:
      done(std::nullopt);
      return;
    case CompletionScript::kFail:
      done(FakeScreenSource::kFakeError);
      return;
    case CompletionScript::kNever:
      return;
    case CompletionScript::kHold: {
      std::lock_guard guard(mutex_);
      held = std::move(done);
      return;
    }
  }
}

void FakeStreamControl::start_capture(Completion done) {
  record("start");
  // With kHold, started_ stays false here and is set later only by a successful finish_held_start.
  if (script_.start == CompletionScript::kSucceed) {
    std::lock_guard guard(mutex_);
    started_ = true;
  }
  run(script_.start, std::move(done), held_start_);
}

void FakeStreamControl::stop_capture(Completion done) {
  record("stop");
  // The hook runs before the state is read, which lets a test start a racing stop_with_error from
  // inside stop_capture.
  if (script_.on_stop) script_.on_stop();
  bool was_stopped_by_error = false;
  {
    std::lock_guard guard(mutex_);
    was_stopped_by_error = stopped_by_error_;
    started_ = false;
  }
  // After an error stop, a stop that would succeed instead reports that the stream is not running.
  // The fail, never and hold scripts still apply as usual.
  if (was_stopped_by_error && script_.stop == CompletionScript::kSucceed) {
    done(StreamError{"FakeScreenSource", -2, "the stream is not running"});
    return;
  }
  run(script_.stop, std::move(done), held_stop_);
}

void FakeStreamControl::update_configuration(const StreamConfiguration& configuration,
                                             Completion done) {
  record("update");
  {
    std::lock_guard guard(mutex_);
    // kSucceed applies the configuration at once, and kHold keeps it pending until
    // finish_held_update succeeds; with kFail or kNever the configuration stays as it was.
    if (script_.update == CompletionScript::kSucceed) {
      configuration_ = configuration;
    } else if (script_.update == CompletionScript::kHold) {
      pending_configuration_ = configuration;
    }
  }
  run(script_.update, std::move(done), held_update_);
}

// Taking and releasing callback_mutex_ returns only after any delivery in progress has finished.
void FakeStreamControl::wait_for_callbacks() {
  record("wait_for_callbacks");
  std::lock_guard callback(callback_mutex_);
}

// Both locks are held, so any delivery in flight finishes first. "destroyed" goes straight into
// calls_ because record() would try to take mutex_ again, which is already held.
void FakeStreamControl::mark_destroyed() {
  std::lock_guard callback(callback_mutex_);
  std::lock_guard guard(mutex_);
  calls_.emplace_back("destroyed");
  destroyed_ = true;
  started_ = false;
  screen_output_ = false;
  audio_output_ = false;
}

bool FakeStreamControl::finish_held_start(std::optional<StreamError> error) {
  std::optional<Completion> done;
  {
    std::lock_guard guard(mutex_);
    // Swapping moves the held completion out, so a second finish returns false and the completion
    // runs at most once.
    done.swap(held_start_);
    // A late successful start after destruction does not mark the stream started.
    if (done && !error && !destroyed_) started_ = true;
  }
  if (!done) return false;
  (*done)(std::move(error));
  return true;
}

bool FakeStreamControl::finish_held_stop(std::optional<StreamError> error) {
  std::optional<Completion> done;
  {
    std::lock_guard guard(mutex_);
    done.swap(held_stop_);
  }
  if (!done) return false;
  (*done)(std::move(error));
  return true;
}

bool FakeStreamControl::finish_held_update(std::optional<StreamError> error) {
  std::optional<Completion> done;
  {
    std::lock_guard guard(mutex_);
    done.swap(held_update_);
    // The pending configuration is cleared whether or not it was applied, so a failed late update
    // leaves the old configuration in place.
    if (done && !error && pending_configuration_) configuration_ = *pending_configuration_;
    pending_configuration_.reset();
  }
  if (!done) return false;
  (*done)(std::move(error));
  return true;
}

void FakeScreenSource::set_content(ShareableContent content) {
  std::lock_guard guard(mutex_);
  content_ = std::move(content);
}

void FakeScreenSource::set_content_script(ContentScript script) {
  std::lock_guard guard(mutex_);
  content_script_ = script;
}

void FakeScreenSource::set_main_display_id(std::optional<std::uint32_t> id) {
  std::lock_guard guard(mutex_);
  main_display_id_ = id;
}

void FakeScreenSource::set_stream_script(FakeStreamScript script) {
  std::lock_guard guard(mutex_);
  stream_script_ = std::move(script);
}

// Passing nullopt lets create_stream succeed again.
void FakeScreenSource::refuse_streams(std::optional<KivoError> error) {
  std::lock_guard guard(mutex_);
  refuse_streams_ = std::move(error);
}

// The content is copied when the request is finished, not when it was made, and it is always
// reported without an error.
bool FakeScreenSource::finish_held_content() {
  std::optional<ContentCompletion> done;
  std::shared_ptr<const ShareableContent> content;
  {
    std::lock_guard guard(mutex_);
    done.swap(held_content_);
    content = std::make_shared<const ShareableContent>(content_);
  }
  if (!done) return false;
  (*done)(std::move(content), std::nullopt);
  return true;
}

// Controls stay in this list for the life of the source, so tests can check destroyed() on streams
// that no longer exist.
std::vector<std::shared_ptr<FakeStreamControl>> FakeScreenSource::streams() const {
  std::lock_guard guard(mutex_);
  return streams_;
}

std::shared_ptr<FakeStreamControl> FakeScreenSource::last_stream() const {
  std::lock_guard guard(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::size_t FakeScreenSource::content_requests() const {
  std::lock_guard guard(mutex_);
  return content_requests_;
}

// Every request is counted, including held and unanswered ones. kHold stores the completion under
// the lock, replacing any earlier held one, and the other scripts answer after the lock is
// released.
void FakeScreenSource::get_shareable_content(const ShareableContentOptions&,
                                             ContentCompletion done) {
  ContentScript script;
  std::shared_ptr<const ShareableContent> content;
  {
    std::lock_guard guard(mutex_);
    ++content_requests_;
    script = content_script_;
    content = std::make_shared<const ShareableContent>(content_);
    if (script == ContentScript::kHold) {
      held_content_ = std::move(done);
      return;
    }
  }
  switch (script) {
    case ContentScript::kContent:
      done(std::move(content), std::nullopt);
      return;
    case ContentScript::kError:
      done(nullptr, kFakeError);
      return;
    case ContentScript::kNothing:
      done(nullptr, std::nullopt);
      return;
    case ContentScript::kNever:
    case ContentScript::kHold:
      return;
  }
}

std::optional<std::uint32_t> FakeScreenSource::main_display_id() {
  std::lock_guard guard(mutex_);
  return main_display_id_;
}

// A refusal returns the configured error without adding a control. Otherwise the control is
// appended before the stream is returned, so last_stream() names the stream just created.
Result<std::unique_ptr<ScreenStream>> FakeScreenSource::create_stream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    std::shared_ptr<StreamOutput> output) {
  std::lock_guard guard(mutex_);
  if (refuse_streams_) return fail(*refuse_streams_);
  auto control =
      std::make_shared<FakeStreamControl>(filter, configuration, std::move(output), stream_script_);
  streams_.push_back(control);
  return std::unique_ptr<ScreenStream>(std::make_unique<FakeScreenStream>(std::move(control)));
}

}  // namespace kivo::capture
