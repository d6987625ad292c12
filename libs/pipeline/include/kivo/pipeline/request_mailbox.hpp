// RequestMailbox: what the callers of a capture pipeline ask of its worker,
// in one place. Callers leave requests at any time; the worker takes all of
// them at the top of each turn of its loop and applies the reconfiguration
// first, then the bit-rate change.
//
// A reconfiguration replaces one the worker has not taken yet: only the
// latest configuration matters, and it carries the generation its geometry
// will be stamped with. A bit-rate change comes with the reply its caller
// waits for; while one waits to be taken, another is refused (Congested).
//
// The mailbox also holds the configuration as the callers know it: the one
// last asked for, or the worker's resolution of it (the display's own pixel
// size, a window's plan), with the bit rate a caller last saw applied.
//
// Threading: every method may be called from any thread. One lock guards
// everything; it is held only to copy or swap values, never across a wait.
// Ownership: the pipeline and the worker of each run share the mailbox.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kivo/core/one_shot.hpp"
#include "kivo/core/result.hpp"
#include "kivo/protocol/capture_config.hpp"

namespace kivo::pipeline {

// A bit-rate change and the reply its caller waits for. The worker answers
// it once; dropping one that was never answered closes the reply, so that
// the caller learns at once that no worker will answer.
class BitrateRequest {
 public:
  using Reply = OneShot<Result<void>>;

  // `config`: the callers' configuration with the new bit rate.
  explicit BitrateRequest(protocol::CaptureConfig config);
  ~BitrateRequest();
  BitrateRequest(BitrateRequest&&) noexcept = default;
  BitrateRequest& operator=(BitrateRequest&&) = delete;
  BitrateRequest(const BitrateRequest&) = delete;
  BitrateRequest& operator=(const BitrateRequest&) = delete;

  const protocol::CaptureConfig& config() const { return config_; }
  const std::shared_ptr<Reply>& reply() const { return reply_; }
  void answer(Result<void> result) const { reply_->send(std::move(result)); }

 private:
  protocol::CaptureConfig config_;
  std::shared_ptr<Reply> reply_ = std::make_shared<Reply>();
};

class RequestMailbox {
 public:
  struct Reconfiguration {
    protocol::CaptureConfig config;
    std::uint64_t generation = 0;
  };
  // Everything left since the worker's previous take.
  struct Requests {
    std::optional<Reconfiguration> reconfiguration;
    std::optional<BitrateRequest> bitrate;
  };

  explicit RequestMailbox(const protocol::CaptureConfig& config) : config_(config) {}
  RequestMailbox(const RequestMailbox&) = delete;
  RequestMailbox& operator=(const RequestMailbox&) = delete;

  // The configuration as the callers know it.
  protocol::CaptureConfig config() const;

  // -- The callers.

  // Makes `config` the callers' configuration and leaves it for the worker
  // in place of a reconfiguration not taken yet. Returns its generation: the
  // one after the last handed out since restart() (never 0).
  std::uint64_t post_reconfiguration(const protocol::CaptureConfig& config);

  // Leaves a bit-rate change (`config`, the callers' configuration with the
  // new rate) for the worker and returns the reply to wait on. Congested
  // while another waits to be taken.
  Result<std::shared_ptr<BitrateRequest::Reply>> post_bitrate(
      const protocol::CaptureConfig& config);

  // Takes back the change whose reply is `reply` if the worker has not taken
  // it: its caller stopped waiting.
  void withdraw_bitrate(const std::shared_ptr<BitrateRequest::Reply>& reply);

  // A caller saw a bit rate applied.
  void record_bitrate(std::uint32_t kbps);

  // -- The worker.

  Requests take();

  // The worker's resolution of the configuration it runs becomes the
  // callers' configuration.
  void resolve_config(const protocol::CaptureConfig& config);

  // A worker that ends drops what waits; the caller of a bit-rate change
  // learns at once that nobody will answer. The configuration and the
  // generation stay.
  void drop_requests();

  // -- The pipeline.

  // A new run: drops what waits and numbers reconfigurations from 1 again.
  void restart();

 private:
  Requests take_locked();

  mutable std::mutex mutex_;
  protocol::CaptureConfig config_;
  std::uint64_t generation_ = 0;
  std::optional<Reconfiguration> reconfiguration_;
  std::optional<BitrateRequest> bitrate_;
};

}  // namespace kivo::pipeline
