/*
 * Runs a loop that turns routed Opus packets into a steady stream of fixed-size frames for an
 * output device. step plays one frame whenever the tick deadline due_ passes, taking it from the
 * jitter buffer through the decoder into the sample ring. While it waits, step handles commands
 * and admits ingress items into the jitter buffer. The device callback reads the ring on its own
 * thread and reaches the worker only through Output::Context and the FillCounters atomics. publish
 * copies stats and route into health_ under health_mutex_, which is what health() returns to other
 * threads.
 */
#include "kivo/audio/playback_worker.hpp"

#include <algorithm>
#include <array>

#include "kivo/audio/pcm_accumulator.hpp"
#include "kivo/core/log.hpp"

namespace kivo::audio {
namespace {

constexpr std::string_view kTarget = "kivo_audio";

// Merges lambdas into one visitor so std::visit can dispatch each command type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// What the device's callback sees of the worker; shared with the callback,
// so it lives as long as either side holds it.
struct PlaybackWorker::FillCounters {
  std::atomic<std::uint64_t> trimmed{0};
  std::atomic<std::uint64_t> silence{0};
};

struct PlaybackWorker::Output {
  struct Context {
    std::shared_ptr<SampleRing> ring;
    std::shared_ptr<FillCounters> counters;
    // Set before the device is stopped, so a callback racing the stop does
    // nothing with the ring.
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<Context> context;
  std::unique_ptr<AudioOutput> device;
};

PlaybackWorker::PlaybackWorker(std::shared_ptr<const Clock> clock,
                               std::shared_ptr<PlaybackCommandChannel> commands,
                               std::shared_ptr<PlaybackIngress> ingress,
                               std::shared_ptr<AudioSink> sink, AudioDecoderFactory decoders)
    : clock_(std::move(clock)),
      commands_(std::move(commands)),
      ingress_(std::move(ingress)),
      sink_(std::move(sink)),
      decoders_(std::move(decoders)),
      fill_counters_(std::make_shared<FillCounters>()),
      due_(clock_->now() + kPlaybackTick) {}

// Closes the device if neither Shutdown nor a closed channel has already done so.
PlaybackWorker::~PlaybackWorker() {
  if (!ended_) full_reset();
}

void PlaybackWorker::run() {
  while (step()) {
  }
}

// Returns false once the worker has ended, which stops run().
bool PlaybackWorker::step() {
  if (ended_) return false;
  const Clock::time_point now = clock_->now();
  if (now >= due_) {
    play_out();
    // A short delay is caught up tick by tick; after a stall the schedule
    // restarts from now rather than playing every missed tick at once.
    if (now - due_ > kPlaybackMaxLateness) {
      ++stats_.schedule_resyncs;
      due_ = now + kPlaybackTick;
    } else {
      due_ += kPlaybackTick;
    }
    publish();
    return true;
  }

  // The wait is capped, so the clock and the ingress queue are checked again at least every
  // kPlaybackMaxWait.
  const auto wait = std::min<Clock::duration>(due_ - now, kPlaybackMaxWait);
  auto command = commands_->pop_for(wait);
  // A closed channel with nothing left to pop ends the worker the same way Shutdown does, except
  // that health is not published.
  if (!command && commands_->closed()) {
    full_reset();
    ended_ = true;
    return false;
  }
  if (command) {
    if (!handle(*command)) return false;
    // Up to kPlaybackExtraCommands more commands are drained without waiting, which bounds the
    // command work done per pass.
    for (std::size_t i = 0; i < kPlaybackExtraCommands; ++i) {
      auto more = commands_->try_pop();
      if (!more) break;
      if (!handle(*more)) return false;
    }
    publish();
  }
  // Admission stops once the tick is due, so a busy ingress queue cannot delay playback.
  for (std::size_t i = 0; i < kPlaybackIngressPerPass && clock_->now() < due_; ++i) {
    auto item = ingress_->pop();
    if (!item) break;
    admit(std::move(*item));
  }
  return true;
}

bool PlaybackWorker::handle(const PlaybackCommand& command) {
  return std::visit(Overloaded{
                        [this](const command::SetEnabled& set) {
                          set_enabled(set);
                          return true;
                        },
                        [this](const command::ResetRoute& reset) {
                          // A reset applies only to the current peer. When it names a connection
                          // generation, it also applies only to that generation, so a stale reset
                          // leaves a newer connection playing.
                          if (route_ && route_->peer_id == reset.peer_id &&
                              (!reset.connection_generation ||
                               *reset.connection_generation == route_->connection_generation)) {
                            full_reset();
                          }
                          return true;
                        },
                        [this](const command::ResetAll&) {
                          full_reset();
                          return true;
                        },
                        [this](const command::Shutdown&) {
                          full_reset();
                          ended_ = true;
                          publish();
                          // Returning false makes step return false, which ends run().
                          return false;
                        },
                    },
                    command);
}

void PlaybackWorker::set_enabled(const command::SetEnabled& set) {
  // Disabling, or enabling without a route, closes the device and clears the route.
  if (!set.enabled || !set.route) {
    full_reset();
    publish();
    return;
  }
  // A new route starts from empty buffers and a reset decoder, so packets and decoder state from
  // the old route are never played into it.
  if (!route_ || *route_ != *set.route) flush();
  route_ = set.route;
  // The device is opened once and kept while routes change. The callback holds the ring and
  // counters through shared pointers, so they outlive a full_reset that runs while a callback is
  // in flight.
  if (!output_) {
    auto context = std::make_shared<Output::Context>();
    context->ring = ring_;
    context->counters = fill_counters_;
    auto device = sink_->open([context](std::span<std::int16_t> out) {
      if (context->stopped.load(std::memory_order_acquire)) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
      }
      const SampleRing::Filled filled = context->ring->fill(out);
      context->counters->trimmed.fetch_add(filled.trimmed, std::memory_order_relaxed);
      // Counts the samples the ring could not supply and that were therefore played as silence.
      context->counters->silence.fetch_add(out.size() - filled.samples, std::memory_order_relaxed);
    });
    if (!device) {
      // On failure the route is cleared, so nothing plays until another SetEnabled arrives.
      fail("failed to start audio playback queue", device.error().display());
      full_reset();
    } else {
      output_ = std::make_shared<Output>(Output{std::move(context), std::move(*device)});
    }
  }
  publish();
}

void PlaybackWorker::admit(IngressItem item) {
  // Items for any route but the current one are discarded.
  if (!route_ || item.route != *route_) return;
  const auto admission = jitter_.admit(item.sequence, std::move(item.packet));
  stats_.evicted_packets += admission.evicted;
  switch (admission.admitted) {
    case JitterBuffer::Admitted::kLate:
      ++stats_.late_packets;
      break;
    // A sequence jump restarts playback: the decoder state and the ring's unread samples are
    // discarded.
    case JitterBuffer::Admitted::kJump:
      ++stats_.restarts;
      if (decoder_) decoder_->reset();
      ring_->request_reset();
      break;
    case JitterBuffer::Admitted::kInserted:
    case JitterBuffer::Admitted::kReplaced:
      break;
  }
}

// Produces at most one frame per tick.
void PlaybackWorker::play_out() {
  ++stats_.ticks;
  if (!route_) return;
  JitterBuffer::Turn turn = jitter_.next();
  stats_.trimmed_packets += turn.trimmed;
  switch (turn.kind) {
    case JitterBuffer::Turn::Kind::kWaiting:
      return;
    case JitterBuffer::Turn::Kind::kMissLimit:
      ++stats_.restarts;
      if (decoder_) decoder_->reset();
      ring_->request_reset();
      return;
    case JitterBuffer::Turn::Kind::kPacket:
    case JitterBuffer::Turn::Kind::kMissing:
      break;
  }

  // The decoder is created on the first turn that needs one; if creation fails, everything is
  // reset and the route is cleared.
  if (!decoder_) {
    auto created = decoders_();
    if (!created) {
      fail("failed to create opus decoder", created.error().display());
      full_reset();
      return;
    }
    decoder_ = std::move(*created);
  }

  // An empty packet, or a packet that fails to decode, falls through to concealment, so each of
  // these turns still writes a frame.
  if (!turn.packet.empty()) {
    auto decoded = decoder_->decode(turn.packet);
    if (decoded) {
      ++stats_.frames_decoded;
      write_frame(*decoded);
      return;
    }
    ++stats_.bad_packets;
    KIVO_TRACE(kTarget, "dropping bad opus audio packet", log::field("error", decoded.error()));
  }
  auto concealed = decoder_->conceal();
  if (!concealed) {
    KIVO_TRACE(kTarget, "dropping bad opus audio packet", log::field("error", concealed.error()));
    // When concealment fails too, this tick writes nothing.
    return;
  }
  ++stats_.frames_concealed;
  write_frame(*concealed);
}

void PlaybackWorker::write_frame(std::span<const std::int16_t> samples) {
  // Exactly one 20 ms frame per tick: a shorter result is padded with
  // silence, a longer one cut.
  std::array<std::int16_t, kFrameSamples> frame{};
  std::copy_n(samples.begin(), std::min(samples.size(), kFrameSamples), frame.begin());
  // A full ring rejects the whole frame, and the frame is counted as dropped.
  if (!ring_->write(frame)) ++stats_.frames_dropped;
}

void PlaybackWorker::flush() {
  jitter_.reset();
  if (decoder_) decoder_->reset();
  ring_->request_reset();
}

void PlaybackWorker::full_reset() {
  route_.reset();
  flush();
  // The stopped flag is stored before the device is destroyed, so a callback that runs during the
  // teardown writes silence.
  if (output_) {
    output_->context->stopped.store(true, std::memory_order_release);
    output_->device.reset();
    output_.reset();
  }
}

void PlaybackWorker::fail(const char* message, const std::string& error) {
  KIVO_WARN(kTarget, message, log::field("error", error));
  std::lock_guard lock(health_mutex_);
  // Keeps only the most recent failure, stamped with the clock's Unix time in milliseconds.
  health_.last_failure = PlaybackFailure{error, clock_->unix_ms()};
}

void PlaybackWorker::publish() {
  stats_.buffered_packets = jitter_.size();
  stats_.ring_unread = ring_->unread();
  // These are relaxed loads, so the totals may lag behind a callback that is running at the same
  // moment.
  stats_.ring_trimmed_samples = fill_counters_->trimmed.load(std::memory_order_relaxed);
  stats_.ring_silence_samples = fill_counters_->silence.load(std::memory_order_relaxed);
  std::lock_guard lock(health_mutex_);
  health_.route = route_;
  health_.output_running = output_ != nullptr;
  health_.stats = stats_;
}

PlaybackHealth PlaybackWorker::health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

}  // namespace kivo::audio
