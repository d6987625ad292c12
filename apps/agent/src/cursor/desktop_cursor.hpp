// DesktopCursor: the cursor feature over the desktop's CursorSource.
//
// Two threads from start() to stop(). "kivo-agent-cursor" ticks a
// CursorReporter every 250 ms on the clock (the first tick at once),
// reading the shared capture epoch just before each tick, and puts what the
// tick publishes into a one-place channel. "kivo-agent-async" takes the
// newest publication and sends "cursor_state" {css}, stamped with the hello's
// agent generation and the capture epoch published with the keyword; a
// failed send logs WARN "failed to send cursor state over XPC" (field
// `error`) and the reporter goes on. Publications made while a send is under
// way are merged: only the newest goes out next. Log target: kivo_agent.
//
// The source is called on the observer thread only. stop() ends and joins
// both threads; a send already under way finishes first.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "cursor/cursor_feature.hpp"
#include "kivo/core/channel.hpp"
#include "kivo/core/clock.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/cursor/cursor_reporter.hpp"
#include "kivo/cursor/cursor_source.hpp"

namespace kivo::agent {

struct DesktopCursorPorts {
  std::shared_ptr<cursor::CursorSource> source;  // required
  // Times the ticks and the mapping's rebuilds; the system clock when empty.
  std::shared_ptr<const Clock> clock;
};

class DesktopCursor final : public CursorFeature {
 public:
  explicit DesktopCursor(DesktopCursorPorts ports);
  ~DesktopCursor() override;
  DesktopCursor(const DesktopCursor&) = delete;
  DesktopCursor& operator=(const DesktopCursor&) = delete;

  // Starts both threads; a second start is ignored. A thread that cannot
  // start is logged (ERROR "failed to start cursor reporter", field
  // `error`) and the cursor is then not reported.
  void start(CursorReporting reporting) override;
  void stop() override;

 private:
  struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
  };
  using Publications = Channel<cursor::CursorPublication>;

  static void observe(const DesktopCursorPorts& ports, const CursorReporting& reporting, Stop& stop,
                      Publications& publications);
  static void send(const CursorReporting& reporting, Publications& publications);

  DesktopCursorPorts ports_;
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
  std::shared_ptr<Publications> publications_;
  OwnedThread observer_;
  OwnedThread sender_;
  bool started_ = false;
};

}  // namespace kivo::agent
