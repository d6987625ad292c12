// ThumbnailsFeature: display thumbnails, answered on the bulk socket's
// thumbnail path rather than as replies.
//
// queue, queue_failure and shut_down run with the AgentState lock held;
// start and stop run on the runtime thread without it: start once the bulk
// socket is installed, stop during the cleanup. The base class is the
// unbuilt feature: NotImplemented "thumbnails", nothing queued.
#pragma once

#include <string_view>

#include "kivo/core/result.hpp"
#include "kivo/protocol/service_message.hpp"

namespace kivo::agent {

struct AgentState;
struct SharedAgentState;

class ThumbnailsFeature {
 public:
  virtual ~ThumbnailsFeature() = default;

  // Queues a capture of the display; its result goes out on the bulk socket.
  virtual Result<void> queue(AgentState&, const protocol::CaptureDisplayThumbnail&) {
    return unbuilt();
  }
  // Answers the request with a failure `code` on the thumbnail path.
  virtual Result<void> queue_failure(AgentState&, const protocol::CaptureDisplayThumbnail&,
                                     std::string_view /*code*/) {
    return unbuilt();
  }
  // Shutdown: empties the queue; nothing queued is sent.
  virtual void shut_down(AgentState&) {}

  // Starts answering requests; the worker reads the state under its lock.
  virtual Result<void> start(SharedAgentState&) { return {}; }
  // Ends the worker and waits for it.
  virtual void stop() {}

 private:
  static Unexpected<KivoError> unbuilt() { return fail(KivoError::not_implemented("thumbnails")); }
};

}  // namespace kivo::agent
