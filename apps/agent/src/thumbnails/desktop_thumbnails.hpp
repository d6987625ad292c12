// DesktopThumbnails: display thumbnails of a desktop whose displays can be
// read through a DisplayImageSource. The dispatcher's requests go into a
// ThumbnailQueue; one worker ("kivo-agent-thumbnail-worker") captures, and
// every outcome leaves on the bulk socket as a DisplayThumbnail frame that
// may wait 2 s to be written. An outcome is sent only while the host routes,
// agent generation, capture epoch and screen access are those of its
// request and the request is at most 10 s old.
#pragma once

#include <functional>
#include <memory>

#include "kivo/core/clock.hpp"
#include "kivo/thumbnails/display_image_source.hpp"
#include "kivo/thumbnails/thumbnail_queue.hpp"
#include "kivo/thumbnails/thumbnail_worker.hpp"
#include "thumbnails/thumbnails_feature.hpp"

namespace kivo::agent {

struct ThumbnailPorts {
  std::shared_ptr<thumbnails::DisplayImageSource> source;  // required
  // Whether the screen may be read now; absent: always.
  std::function<bool()> screen_granted;
  // The system clock when empty.
  std::shared_ptr<const Clock> clock;
};

class DesktopThumbnails final : public ThumbnailsFeature {
 public:
  explicit DesktopThumbnails(ThumbnailPorts ports);
  ~DesktopThumbnails() override;

  Result<void> queue(AgentState& state, const protocol::CaptureDisplayThumbnail& command) override;
  Result<void> queue_failure(AgentState& state, const protocol::CaptureDisplayThumbnail& command,
                             std::string_view code) override;
  void shut_down(AgentState& state) override;
  Result<void> start(SharedAgentState& shared) override;
  void stop() override;

  // The facts an outcome must still match, as they are now in `state`.
  thumbnails::ThumbnailStamp stamp(const AgentState& state) const;

 private:
  thumbnails::ThumbnailRequest request(const AgentState& state,
                                       const protocol::CaptureDisplayThumbnail& command) const;

  ThumbnailPorts ports_;
  std::shared_ptr<thumbnails::ThumbnailQueue> queue_;
  std::unique_ptr<thumbnails::ThumbnailWorker> worker_;
};

}  // namespace kivo::agent
