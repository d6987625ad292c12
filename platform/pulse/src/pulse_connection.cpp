#include "pulse_connection.hpp"

#include <fmt/format.h>

#include <utility>

namespace kivo::pulse {
namespace {

bool context_broken(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

struct Timer {
  PulseConnection* connection;
  bool expired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<Timer*>(userdata);
  timer->expired = true;
  timer->connection->signal();
}

void on_context_state(pa_context*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

IoKind kind_of(int pulse_error) {
  switch (pulse_error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_NOENTITY:
      return IoKind::kNotFound;
    case PA_ERR_TIMEOUT:
      return IoKind::kTimedOut;
    case PA_ERR_ACCESS:
      return IoKind::kPermissionDenied;
    default:
      return IoKind::kOther;
  }
}

}  // namespace

KivoError device_unavailable(IoKind kind, std::string_view reason) {
  return KivoError::io(kind, fmt::format("audio device unavailable: {}", reason));
}

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(Options options) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->timeout_ = options.timeout;
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    return fail(device_unavailable(IoKind::kOther, "cannot create a PulseAudio main loop"));
  }
  pa_threaded_mainloop_set_name(connection->loop_, options.thread_name.c_str());
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), options.client_name.c_str());
  if (connection->context_ == nullptr) {
    return fail(device_unavailable(IoKind::kOther, "cannot create a PulseAudio context"));
  }
  pa_context_set_state_callback(connection->context_, on_context_state, connection.get());
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return fail(device_unavailable(IoKind::kOther, "cannot start the PulseAudio main loop"));
  }
  connection->loop_running_ = true;

  Lock lock(*connection);
  const Deadline deadline = connection->deadline();
  const char* server = options.server.empty() ? nullptr : options.server.c_str();
  if (pa_context_connect(connection->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(connection->context_);
    return fail(device_unavailable(
        kind_of(error),
        fmt::format("cannot connect to the PulseAudio server: {}", pa_strerror(error))));
  }
  pa_context* context = connection->context_;
  KIVO_TRY(connection->wait([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                            deadline, "connecting"));
  connection->connected_ = true;
  return connection;
}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    if (loop_running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    if (loop_running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_running_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

PulseConnection::Deadline PulseConnection::deadline() const {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout_);
  return pa_rtclock_now() + static_cast<pa_usec_t>(micros.count());
}

Result<void> PulseConnection::wait(const std::function<bool()>& done, Deadline deadline,
                                   std::string_view what) {
  Timer timer{this};
  pa_time_event* event = pa_context_rttime_new(context_, deadline, on_timer, &timer);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  Result<void> result;
  while (!done()) {
    if (context_broken(context_)) {
      const int error = pa_context_errno(context_);
      result = fail(device_unavailable(
          kind_of(error), fmt::format("{} the PulseAudio server: {}",
                                      connected_ ? "lost the connection to" : "cannot connect to",
                                      pa_strerror(error))));
      break;
    }
    if (timer.expired || event == nullptr || pa_rtclock_now() >= deadline) {
      result = fail(device_unavailable(
          IoKind::kTimedOut,
          fmt::format("the PulseAudio server did not answer in time ({})", what)));
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (event != nullptr) api->time_free(event);
  return result;
}

Result<void> PulseConnection::await(pa_operation* operation, Deadline deadline,
                                    std::string_view what) {
  if (operation == nullptr) {
    return fail(device_unavailable(IoKind::kOther, fmt::format("{}: {}", what, last_error())));
  }
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); },
      this);
  Result<void> result =
      wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
           deadline, what);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (!result) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return result;
}

std::string PulseConnection::last_error() const {
  return pa_strerror(pa_context_errno(context_));
}

}  // namespace kivo::pulse
