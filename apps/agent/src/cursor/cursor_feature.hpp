// CursorFeature: the shape of the pointer, reported to the service as CSS
// cursor names while the agent runs.
//
// start() and stop() run on the runtime thread: start once the service
// link's hello has succeeded, stop during the cleanup. The base class is the
// unbuilt feature: nothing is observed or reported.
#pragma once

#include <memory>

#include "runtime/document_sender.hpp"

namespace kivo::agent {

class CursorFeature {
 public:
  virtual ~CursorFeature() = default;

  // Starts observing; documents go out through `sender`.
  virtual void start(std::shared_ptr<DocumentSender> /*sender*/) {}
  virtual void stop() {}
};

}  // namespace kivo::agent
