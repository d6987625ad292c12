#include "thumbnails/desktop_thumbnails.hpp"

#include <utility>

#include "runtime/agent_state.hpp"
#include "sockets/bulk_writer.hpp"

namespace kivo::agent {
namespace {

// The worker's view of the agent: every call takes the state lock.
class StateThumbnailHost final : public thumbnails::ThumbnailHost {
 public:
  StateThumbnailHost(SharedAgentState& shared, const DesktopThumbnails& owner)
      : shared_(shared), owner_(owner) {}

  thumbnails::ThumbnailStamp stamp_now() override {
    std::lock_guard lock(shared_.mutex);
    return owner_.stamp(shared_.state);
  }

  Result<bool> send(const protocol::BulkFrame& frame) override {
    std::lock_guard lock(shared_.mutex);
    if (!shared_.state.bulk_writer) return false;
    KIVO_TRY(shared_.state.bulk_writer->enqueue(frame, kThumbnailTimeToLive));
    return true;
  }

 private:
  SharedAgentState& shared_;
  const DesktopThumbnails& owner_;
};

}  // namespace

DesktopThumbnails::DesktopThumbnails(ThumbnailPorts ports) : ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = Clock::system();
  queue_ = std::make_shared<thumbnails::ThumbnailQueue>(ports_.clock);
}

DesktopThumbnails::~DesktopThumbnails() {
  stop();
}

thumbnails::ThumbnailStamp DesktopThumbnails::stamp(const AgentState& state) const {
  thumbnails::ThumbnailStamp now;
  if (auto hosts = state.routes.host_routes()) now.host_routes = std::move(*hosts);
  now.arrived = ports_.clock->now();
  now.agent_generation = state.agent_generation;
  now.capture_epoch = state.capture_epoch;
  now.screen_access = !ports_.screen_granted || ports_.screen_granted();
  return now;
}

thumbnails::ThumbnailRequest DesktopThumbnails::request(
    const AgentState& state, const protocol::CaptureDisplayThumbnail& command) const {
  return thumbnails::ThumbnailRequest{.stamp = stamp(state),
                                      .request_id = command.request_id,
                                      .display_id = command.display_id,
                                      .index = command.index};
}

Result<void> DesktopThumbnails::queue(AgentState& state,
                                      const protocol::CaptureDisplayThumbnail& command) {
  return queue_->queue_request(request(state, command));
}

Result<void> DesktopThumbnails::queue_failure(AgentState& state,
                                              const protocol::CaptureDisplayThumbnail& command,
                                              std::string_view code) {
  return queue_->queue_failure(request(state, command), code);
}

void DesktopThumbnails::shut_down(AgentState&) {
  queue_->clear();
}

Result<void> DesktopThumbnails::start(SharedAgentState& shared) {
  if (worker_) return {};
  worker_ = std::make_unique<thumbnails::ThumbnailWorker>(
      queue_, ports_.source, std::make_shared<StateThumbnailHost>(shared, *this));
  return worker_->start();
}

void DesktopThumbnails::stop() {
  if (worker_) worker_->stop();
}

}  // namespace kivo::agent
