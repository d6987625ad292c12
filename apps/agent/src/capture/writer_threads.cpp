/*
 * Wraps each writer body so that an escaping exception marks a flag shared by both threads and
 * runs the failure hook. The epoch thread is started before the media thread, and join() waits for
 * them in that order.
 */
#include "capture/writer_threads.hpp"

#include <exception>
#include <string>
#include <utility>

#include "kivo/core/log.hpp"
#include "kivo/core/threads.hpp"

namespace kivo::agent {
namespace {

std::function<void()> guarded(std::string_view failure_message, std::function<void()> body,
                              std::function<void()> on_failure,
                              std::shared_ptr<std::atomic<bool>> abnormal) {
  return [failure_message, body = std::move(body), on_failure = std::move(on_failure),
          abnormal = std::move(abnormal)] {
    try {
      body();
    } catch (const std::exception& error) {
      // The flag is set before on_failure ends the other thread, so join() returns false however
      // the two ends race. A non-standard exception is noted the same way but is not logged.
      abnormal->store(true);
      on_failure();
      KIVO_ERROR("kivo_agent", failure_message, log::field("error", error.what()));
    } catch (...) {
      abnormal->store(true);
      on_failure();
    }
  };
}

}  // namespace

Result<void> WriterThreads::start(Bodies bodies) {
  auto epoch = spawn_named_thread(
      bodies.epoch_thread,
      guarded(bodies.failure_message, std::move(bodies.epoch), bodies.on_failure, abnormal_));
  if (!epoch) return fail(std::move(epoch).error());
  epoch_ = std::move(*epoch);
  // on_failure was copied into the epoch wrapper above, so it can be moved here.
  auto media = spawn_named_thread(bodies.media_thread,
                                  guarded(bodies.failure_message, std::move(bodies.media),
                                          std::move(bodies.on_failure), abnormal_));
  if (!media) return fail(std::move(media).error());
  media_ = std::move(*media);
  return ok();
}

bool WriterThreads::join() {
  if (epoch_.joinable()) epoch_.join();
  if (media_.joinable()) media_.join();
  return !abnormal_->load();
}

}  // namespace kivo::agent
