/*
 * Wires up playback. start() builds a blocking command channel of 64 commands, the ingress queue,
 * and a PlaybackWorker over the sink, clock and decoder factory, then runs the worker on its own
 * thread. Public calls become commands on the channel or, for push_packet, items on the ingress
 * queue, so callers never touch worker state directly. health() returns the worker's published
 * snapshot. Destruction sends Shutdown, closes the channel and joins the thread.
 */
#include "kivo/audio/audio_playback_engine.hpp"

namespace kivo::audio {

Result<std::unique_ptr<AudioPlaybackEngine>> AudioPlaybackEngine::start(
    std::shared_ptr<AudioSink> sink, std::shared_ptr<const Clock> clock,
    AudioDecoderFactory decoders) {
  auto commands =
      std::make_shared<PlaybackCommandChannel>(kPlaybackCommandCapacity, Overflow::kBlock, clock);
  auto ingress = std::make_shared<PlaybackIngress>();
  // The worker is shared so that both the thread's lambda and the engine keep it alive.
  auto worker = std::make_shared<PlaybackWorker>(clock, commands, ingress, std::move(sink),
                                                 std::move(decoders));
  std::unique_ptr<AudioPlaybackEngine> engine(
      new AudioPlaybackEngine(commands, std::move(ingress), worker));
  auto thread = OwnedThread::spawn("kivo-audio-playback", [worker, commands] {
    // However the worker ends, by Shutdown or by an exception, later
    // commands fail at once instead of filling the channel and then waiting
    // for a worker that is gone.
    struct CloseOnExit {
      PlaybackCommandChannel& commands;
      ~CloseOnExit() { commands.close_and_clear(); }
    } close_on_exit{*commands};
    worker->run();
  });
  // When the thread cannot be spawned, the error is returned and the engine just built is
  // destroyed with it.
  if (!thread) return fail(std::move(thread).error());
  engine->thread_ = std::move(*thread);
  return engine;
}

AudioPlaybackEngine::AudioPlaybackEngine(std::shared_ptr<PlaybackCommandChannel> commands,
                                         std::shared_ptr<PlaybackIngress> ingress,
                                         std::shared_ptr<PlaybackWorker> worker)
    : commands_(std::move(commands)), ingress_(std::move(ingress)), worker_(std::move(worker)) {}

AudioPlaybackEngine::~AudioPlaybackEngine() {
  (void)send(command::Shutdown{});
  // Without a running thread, nobody takes the Shutdown: closing ends it.
  commands_->close();
  // Waits for run() to return, after Shutdown or after the closed channel drains.
  thread_.join();
}

void AudioPlaybackEngine::push_packet(PlaybackRoute route, std::uint32_t sequence,
                                      std::vector<std::uint8_t> packet) {
  // Packets bypass the command channel; the ingress queue drops its oldest item when full, so the
  // packet reader never waits on the worker.
  ingress_->push(IngressItem{std::move(route), sequence, std::move(packet)});
}

AudioResult<void> AudioPlaybackEngine::set_enabled(std::optional<PlaybackRoute> route,
                                                   bool enabled) {
  return send(command::SetEnabled{std::move(route), enabled});
}

AudioResult<void> AudioPlaybackEngine::reset_route(
    std::string peer_id, std::optional<std::uint64_t> connection_generation) {
  return send(command::ResetRoute{std::move(peer_id), connection_generation});
}

AudioResult<void> AudioPlaybackEngine::reset_all() {
  return send(command::ResetAll{});
}

AudioResult<void> AudioPlaybackEngine::send(PlaybackCommand command) {
  // With Overflow::kBlock a push waits while the channel is full; a push not accepted, as on a
  // closed channel, is reported as worker_stopped.
  if (!commands_->push(std::move(command)).accepted) return fail(AudioError::worker_stopped());
  return {};
}

PlaybackHealth AudioPlaybackEngine::health() const {
  return worker_->health();
}

}  // namespace kivo::audio
