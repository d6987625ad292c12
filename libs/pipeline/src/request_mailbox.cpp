/*
 * Keeps the callers' view of the configuration, plus at most one pending reconfiguration and one
 * pending bitrate request, all under one mutex, and hands both pending requests to the worker in a
 * single take. A reconfiguration the worker has not yet taken is overwritten by the next one,
 * which gets the next generation. A bitrate request posted while another waits is refused as
 * congested. Requests that are removed are destroyed after the lock is released.
 */
#include "kivo/pipeline/request_mailbox.hpp"

#include <utility>

#include "kivo/protocol/epoch.hpp"

namespace kivo::pipeline {

BitrateRequest::BitrateRequest(protocol::CaptureConfig config) : config_(std::move(config)) {}

BitrateRequest::~BitrateRequest() {
  // After an answer this changes nothing: the caller still gets the value.
  if (reply_) reply_->close();
}

protocol::CaptureConfig RequestMailbox::config() const {
  std::lock_guard guard(mutex_);
  return config_;
}

std::uint64_t RequestMailbox::post_reconfiguration(const protocol::CaptureConfig& config) {
  std::lock_guard guard(mutex_);
  config_ = config;
  // restart sets the generation back to 0, so a run's reconfigurations are numbered 1, 2, 3 in the
  // order they are posted.
  generation_ = protocol::next_epoch(generation_);
  reconfiguration_ = Reconfiguration{.config = config, .generation = generation_};
  return generation_;
}

Result<std::shared_ptr<BitrateRequest::Reply>> RequestMailbox::post_bitrate(
    const protocol::CaptureConfig& config) {
  std::lock_guard guard(mutex_);
  if (bitrate_) return fail(KivoError::congested());
  return bitrate_.emplace(config).reply();
}

void RequestMailbox::withdraw_bitrate(const std::shared_ptr<BitrateRequest::Reply>& reply) {
  std::unique_lock lock(mutex_);
  // A missing or different slot means the worker already took this request, and another caller may
  // have posted since; that request is left alone.
  if (!bitrate_ || bitrate_->reply() != reply) return;
  const BitrateRequest withdrawn = std::move(*bitrate_);
  bitrate_.reset();
  lock.unlock();
}

void RequestMailbox::record_bitrate(std::uint32_t kbps) {
  std::lock_guard guard(mutex_);
  config_.bitrate_kbps = kbps;
}

RequestMailbox::Requests RequestMailbox::take() {
  std::lock_guard guard(mutex_);
  return take_locked();
}

void RequestMailbox::resolve_config(const protocol::CaptureConfig& config) {
  std::lock_guard guard(mutex_);
  config_ = config;
}

void RequestMailbox::drop_requests() {
  // Destroyed once the lock is released: an unanswered reply closes.
  const Requests dropped = take();
}

void RequestMailbox::restart() {
  std::unique_lock lock(mutex_);
  const Requests dropped = take_locked();
  generation_ = 0;
  lock.unlock();
}

RequestMailbox::Requests RequestMailbox::take_locked() {
  return Requests{.reconfiguration = std::exchange(reconfiguration_, std::nullopt),
                  .bitrate = std::exchange(bitrate_, std::nullopt)};
}

}  // namespace kivo::pipeline
