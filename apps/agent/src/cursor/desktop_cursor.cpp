#include "cursor/desktop_cursor.hpp"

#include <optional>
#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/protocol/agent_message.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kLogTarget = "kivo_agent";
constexpr std::string_view kObserverThread = "kivo-agent-cursor";
constexpr std::string_view kSenderThread = "kivo-agent-async";

}  // namespace

DesktopCursor::DesktopCursor(DesktopCursorPorts ports) : ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = Clock::system();
}

DesktopCursor::~DesktopCursor() {
  stop();
}

void DesktopCursor::start(CursorReporting reporting) {
  if (started_) return;
  started_ = true;
  if (!reporting.capture_epoch) {
    reporting.capture_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  // One place: a publication not yet taken is replaced by the next.
  publications_ = std::make_shared<Publications>(1, Overflow::kDropOldest, ports_.clock);

  auto sender = OwnedThread::spawn(
      kSenderThread, [reporting, publications = publications_] { send(reporting, *publications); });
  if (!sender) {
    KIVO_ERROR(kLogTarget, "failed to start cursor reporter", log::field("error", sender.error()));
    return;
  }
  sender_ = std::move(*sender);
  auto observer = OwnedThread::spawn(
      kObserverThread, [ports = ports_, reporting, stop = stop_, publications = publications_] {
        observe(ports, reporting, *stop, *publications);
      });
  if (!observer) {
    KIVO_ERROR(kLogTarget, "failed to start cursor reporter",
               log::field("error", observer.error()));
    publications_->close_and_clear();
    return;
  }
  observer_ = std::move(*observer);
}

void DesktopCursor::stop() {
  {
    std::lock_guard lock(stop_->mutex);
    stop_->requested = true;
  }
  stop_->changed.notify_all();
  (void)observer_.join();
  // After the observer: nothing is published once the channel is closed.
  if (publications_) publications_->close_and_clear();
  (void)sender_.join();
}

void DesktopCursor::observe(const DesktopCursorPorts& ports, const CursorReporting& reporting,
                            Stop& stop, Publications& publications) {
  cursor::CursorReporter reporter(ports.source, ports.clock);
  std::unique_lock lock(stop.mutex);
  while (!stop.requested) {
    lock.unlock();
    const std::uint64_t epoch = reporting.capture_epoch->load();
    if (std::optional<cursor::CursorPublication> published = reporter.tick(epoch)) {
      publications.push(std::move(*published));
    }
    lock.lock();
    ports.clock->wait_for(lock, stop.changed, cursor::kObservationInterval,
                          [&stop] { return stop.requested; });
  }
}

void DesktopCursor::send(const CursorReporting& reporting, Publications& publications) {
  while (std::optional<cursor::CursorPublication> published = publications.pop()) {
    const protocol::AgentStamp stamp{.agent_generation = reporting.agent_generation,
                                     .capture_epoch = published->capture_epoch};
    auto sent = reporting.sender->send(std::nullopt, stamp,
                                       protocol::agent_msg::CursorState{std::move(published->css)});
    if (!sent) {
      KIVO_WARN(kLogTarget, "failed to send cursor state over XPC",
                log::field("error", sent.error()));
    }
  }
}

}  // namespace kivo::agent
