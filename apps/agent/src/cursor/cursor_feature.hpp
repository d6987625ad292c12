// CursorFeature: the shape of the pointer, reported to the service as CSS
// cursor names while the agent runs.
//
// start() and stop() run on the runtime thread: start once the service
// link's hello has succeeded, stop during the cleanup. The base class is the
// unbuilt feature: nothing is observed or reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/document_sender.hpp"

namespace kivo::agent {

// What the reporter needs from the runtime once the hello has succeeded.
struct CursorReporting {
  std::shared_ptr<DocumentSender> sender;
  // The generation the hello gave, on every document.
  std::uint64_t agent_generation = 0;
  // The capture epoch as the dispatcher publishes it to the media writers
  // (AgentState::shared_capture_epoch); read without the AgentState lock.
  std::shared_ptr<std::atomic<std::uint64_t>> capture_epoch;
};

class CursorFeature {
 public:
  virtual ~CursorFeature() = default;

  // Starts observing; documents go out through `reporting.sender`.
  virtual void start(CursorReporting /*reporting*/) {}
  virtual void stop() {}
};

}  // namespace kivo::agent
