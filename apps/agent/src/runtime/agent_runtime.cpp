/*
 * Runs the agent process. It evaluates the startup gate, starts the graphics supervisor, connects
 * to the service, installs the media and bulk sockets, and spawns the socket, maintenance and
 * command-loop threads. It then blocks on signals and the shutdown channel. All threads share one
 * SharedAgentState guarded by its mutex. Clean-up tears the state down under that lock and only
 * then stops and joins the threads, which need the same lock.
 */
#include "runtime/agent_runtime.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/playback_frames.hpp"
#include "capture/capture_session.hpp"
#include "commands/command_loop.hpp"
#include "graphics/graphics_supervisor.hpp"
#include "graphics/x11_window_server_probe_adapter.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/quit.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/xpc/agent_connection.hpp"
#include "kivo/xpc/service_inbound.hpp"
#include "kivo/xpc/service_path.hpp"
#include "runtime/agent_state.hpp"
#include "runtime/document_sender.hpp"
#include "runtime/maintenance_loop.hpp"
#include "runtime/stop_signal.hpp"
#include "sockets/bulk_reader.hpp"
#include "sockets/bulk_writer.hpp"
#include "sockets/media_reader.hpp"
#include "sockets/media_writer.hpp"
#include "sockets/state_bulk_consumer.hpp"

namespace kivo::agent {
namespace {

constexpr std::string_view kCommandLoopThread = "kivo-agent-xpc-runtime";
constexpr std::string_view kMaintenanceThread = "kivo-agent-clipboard-poll";
// The longest time stop_threads waits for already queued replies to leave before closing the
// connection.
constexpr std::chrono::milliseconds kFinalFlush{1000};

using RuntimeResult = Expected<void, AgentFailure>;

// Links the bulk reader to shutdown and to the file feature.
class RuntimeBulkHooks final : public BulkReaderHooks {
 public:
  RuntimeBulkHooks(ShutdownChannel& shutdown, const std::atomic<bool>& quitting,
                   SharedAgentState& shared)
      : shutdown_(shutdown), quitting_(quitting), shared_(shared) {}
  void bulk_send_failed() override {
    // The quitting flag is copied at failure time; clean_up treats an XPC termination outside
    // quitting as a failed exit.
    shutdown_.post(ShutdownRequest::xpc_terminated(quitting_.load(), "bulk_send_failed"));
  }
  // Called on the reader's thread without the state lock (the cleanup joins
  // the reader without it too). The status menu's connection list is not
  // kept yet; the transfers, which need the socket, end with it.
  void bulk_reader_ended() override {
    std::lock_guard lock(shared_.mutex);
    shared_.state.features.files->bulk_ended(shared_.state);
  }

 private:
  ShutdownChannel& shutdown_;
  const std::atomic<bool>& quitting_;
  SharedAgentState& shared_;
};

// Everything the running agent owns. Members are declared in the order they
// may be destroyed in reverse: threads last, so they are joined (or known
// gone) before what they use disappears.
class AgentRuntime {
 public:
  // Members are built in declaration order, so shared_ exists before the consumer, playback frames
  // and hooks that hold references to it.
  explicit AgentRuntime(RuntimeEnvironment& environment)
      : environment_(environment),
        shutdown_(environment.shutdown),
        shared_(environment.make_features()),
        bulk_consumer_(shared_.state),
        playback_frames_(shared_),
        bulk_hooks_(shutdown_, xpc::quitting_flag(), shared_) {}

  // Stops and joins whatever threads exist when run() returns early; after a normal clean_up,
  // stop_threads runs here a second time.
  ~AgentRuntime() { stop_threads(); }

  RuntimeResult run() {
    // An exit gate returns success before any thread or connection exists.
    auto gate = evaluate_startup_gate();
    if (!gate)
      return fail(AgentFailure(gate.error()).context("failed to evaluate agent startup gate"));
    if (gate->kind == StartupGate::Kind::kExit) {
      KIVO_INFO("kivo_agent", "startup gate requested clean agent exit");
      return {};
    }

    start_graphics_supervisor();

    auto signals = listen_for_shutdown_signals();
    if (!signals) return fail(signals.error());

    // A failed start returns at once, and the destructor then stops the threads spawned so far.
    if (auto started = start(*gate); !started) return started;
    auto request = wait_for_shutdown(*signals);
    return clean_up(std::move(request));
  }

 private:
  // Never fails: a supervisor that cannot start its thread reports that
  // through the graphics health.
  void start_graphics_supervisor() {
    // Uses the environment's probe factory when one is set, otherwise the X11 probe.
    std::unique_ptr<WindowServerProbe> probe = environment_.make_window_server_probe
                                                   ? environment_.make_window_server_probe()
                                                   : make_x11_window_server_probe();
    graphics_ = std::make_shared<GraphicsSupervisor>(std::move(probe));
    graphics_->start();
    std::lock_guard lock(shared_.mutex);
    // The function captures the shared_ptr, so the supervisor lives as long as the state keeps
    // this function.
    shared_.state.graphics_snapshot = [graphics = graphics_] { return graphics->snapshot(); };
  }

  RuntimeResult start(const StartupGate& gate) {
    auto connected = xpc::AgentConnection::connect_privileged(xpc::kAgentServiceName);
    if (!connected) {
      return fail(AgentFailure(connected.error())
                      .context("failed to connect to privileged Kivo service XPC Mach service"));
    }
    connection_ = std::move(*connected);

    // The inbound queue must exist before start, since the connection delivers incoming messages
    // into it.
    inbound_ = std::make_shared<xpc::InboundQueue>(xpc::kInboundQueueCapacity);
    connection_->start(inbound_, xpc::quitting_flag());

    std::optional<std::string_view> resume_quit_id;
    // Only a resume gate carries its quit id into the hello, and it is finished only after the
    // hello succeeds.
    if (gate.kind == StartupGate::Kind::kResume) resume_quit_id = gate.quit_id;
    auto hello = connection_->send_hello(environment_.claim.on_console,
                                         environment_.claim.login_done, resume_quit_id);
    if (!hello)
      return fail(AgentFailure(hello.error()).context("failed to complete agent XPC hello"));
    if (resume_quit_id) finish_resume_after_hello(*resume_quit_id);

    // Created before any thread that dereferences sender_.
    sender_ = std::make_shared<XpcDocumentSender>(connection_->sender());
    UniqueFd media_reader_fd;
    UniqueFd bulk_reader_fd;
    {
      // The writers go into the shared state under its lock; the reader fds stay local and move to
      // their threads after the lock is released.
      std::lock_guard lock(shared_.mutex);
      AgentState& state = shared_.state;
      state.agent_generation = hello->agent_generation;
      state.sender = sender_;
      state.session_claim = environment_.sample_claim;

      auto media = install_media_socket(std::move(hello->media_fd));
      // Returning here releases the lock through the lock_guard.
      if (!media)
        return fail(AgentFailure(media.error()).context("failed to install agent media fd"));
      state.media_writer = std::move(media->writer);
      media_reader_fd = std::move(media->reader_fd);

      auto bulk = install_bulk_socket(std::move(hello->bulk_fd), stop_.flag(), Clock::system());
      if (!bulk) return fail(AgentFailure(bulk.error()).context("failed to install agent bulk fd"));
      state.bulk_writer = std::move(bulk->writer);
      bulk_reader_fd = std::move(bulk->reader_fd);
      // The writer thread joins threads_, so stop_threads joins it.
      threads_.push_back(std::move(bulk->writer_thread));
    }

    // The reader gets a pointer to the playback_frames_ member, which stays alive until the
    // threads are joined.
    auto playback =
        start_media_playback_reader(std::move(media_reader_fd), stop_.flag(), &playback_frames_);
    if (!playback) {
      return fail(
          AgentFailure(playback.error()).context("failed to start agent media playback reader"));
    }
    threads_.push_back(std::move(*playback));

    auto bulk_reader =
        start_bulk_reader(std::move(bulk_reader_fd), BulkReaderContext{.state_lock = shared_.mutex,
                                                                       .consumer = bulk_consumer_,
                                                                       .sender = *sender_,
                                                                       .hooks = bulk_hooks_,
                                                                       .stop = stop_.flag()});
    if (!bulk_reader) {
      return fail(AgentFailure(bulk_reader.error()).context("failed to start agent bulk reader"));
    }
    threads_.push_back(std::move(*bulk_reader));

    // The lambda captures this and uses shared_, sender_ and stop_, all of which outlive the join
    // in stop_threads.
    auto maintenance = OwnedThread::spawn(kMaintenanceThread, [this] {
      run_maintenance_loop(MaintenanceLoopContext{.shared = shared_,
                                                  .sender = *sender_,
                                                  .shutdown = shutdown_,
                                                  .quitting = xpc::quitting_flag(),
                                                  .stop = stop_});
    });
    if (!maintenance) {
      return fail(AgentFailure(maintenance.error()).context("failed to start clipboard poll loop"));
    }
    threads_.push_back(std::move(*maintenance));

    // The features never change after the state is made: no lock needed.
    shared_.state.features.cursor->start(
        CursorReporting{.sender = sender_,
                        .agent_generation = hello->agent_generation,
                        .capture_epoch = shared_.state.shared_capture_epoch});
    {
      // The stamp is copied under the lock, and registration runs after the lock is released.
      protocol::AgentStamp stamp;
      {
        std::lock_guard lock(shared_.mutex);
        stamp = shared_.state.stamp();
      }
      shared_.state.features.status_ui->register_connect_sender(sender_, stamp);
    }
    if (auto started = shared_.state.features.thumbnails->start(shared_); !started) {
      return fail(
          AgentFailure(started.error()).context("failed to start display thumbnail worker"));
    }

    // Spawned last, once the sender, sockets and other loops are in place, since it starts
    // handling inbound commands; the urgency result is ignored.
    auto commands = OwnedThread::spawn(kCommandLoopThread, [this] {
      (void)make_current_thread_urgent();
      run_command_loop(CommandLoopContext{.inbound = *inbound_,
                                          .shared = shared_,
                                          .sender = *sender_,
                                          .shutdown = shutdown_,
                                          .quitting = xpc::quitting_flag()});
    });
    if (!commands) {
      return fail(AgentFailure(commands.error()).context("failed to start agent XPC message loop"));
    }
    // Kept apart from threads_ so that stop_threads joins it before the other threads.
    command_loop_ = std::move(*commands);

    KIVO_INFO("kivo_agent", "agent started and connected to service control plane",
              log::field("mach_service", xpc::kAgentServiceName),
              log::field("agent_generation", hello->agent_generation));
    return {};
  }

  // Waits for a signal or a request that ends the wait. Ready sources are
  // looked at in a random order, so that none can starve the others.
  Expected<ShutdownRequest, AgentFailure> wait_for_shutdown(const ShutdownSignals& signals) {
    std::minstd_rand order_source(std::random_device{}());
    bool quit_all_sent = false;
    while (true) {
      // Indices 0 and 1 are the two signal fds and 2 is the shutdown channel; a timeout of -1
      // waits with no limit, and EINTR just retries.
      std::array<pollfd, 3> sources{pollfd{signals.terminate.get(), POLLIN, 0},
                                    pollfd{signals.interrupt.get(), POLLIN, 0},
                                    pollfd{shutdown_.wait_fd(), POLLIN, 0}};
      if (::poll(sources.data(), sources.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return fail(AgentFailure(KivoError::io_errno(errno)).context("agent shutdown wait failed"));
      }
      std::array<std::size_t, 3> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), order_source);
      for (std::size_t index : order) {
        // An error or hang-up also counts as ready, so a broken source still ends or advances the
        // wait.
        if ((sources[index].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        if (index < 2) {
          consume_signal(sources[index].fd);
          return ShutdownRequest::os_signal();
        }
        // A wake-up may find nothing to take, and the wait then goes on.
        std::optional<ShutdownRequest> request = shutdown_.try_take();
        if (!request) continue;
        // A menu quit does not end the wait: the first one sends QuitAllRequest to the service,
        // and later ones are ignored, so two menu quits give one request.
        if (request->kind != ShutdownRequest::Kind::kMenuQuit) return std::move(*request);
        if (quit_all_sent) continue;
        quit_all_sent = true;
        // A failed send ends the wait with an error, and clean_up then logs the reason
        // "shutdown_error".
        if (auto sent = send_quit_all_request(); !sent) return fail(sent.error());
      }
    }
  }

  RuntimeResult send_quit_all_request() {
    protocol::AgentStamp stamp;
    {
      std::lock_guard lock(shared_.mutex);
      stamp = shared_.state.stamp();
    }
    auto sent = sender_->send(std::nullopt, stamp, protocol::agent_msg::QuitAllRequest{});
    if (!sent) {
      return fail(AgentFailure(sent.error()).context("failed to send quit-all request to service"));
    }
    return {};
  }

  RuntimeResult clean_up(Expected<ShutdownRequest, AgentFailure> ended) {
    // Closed first, so no new request arrives during the teardown.
    shutdown_.close();
    const std::string reason(ended ? shutdown_reason(*ended) : "shutdown_error");
    KIVO_INFO("kivo_agent", "agent runtime cleanup started", log::field("reason", reason));
    {
      // The teardown order under the lock is: routes revoked with the features as hooks, capture
      // stopped with an input epoch advance, input queue flushed before its worker stops, display
      // restored, features shut down, sockets shut and the sender dropped.
      std::lock_guard lock(shared_.mutex);
      AgentState& state = shared_.state;
      state.shutting_down = true;
      state.routes.revoke_all(state.features);
      if (auto stopped = stop_capture_session(state, /*advance_input_epoch=*/true); !stopped) {
        KIVO_WARN("kivo_agent", "failed to stop capture during agent shutdown",
                  log::field("error", stopped.error()), log::field("reason", reason));
      }
      state.features.input->flush_queue(state);
      state.features.input->stop_worker(state);
      state.features.displays->restore_physical_mode(reason);
      state.features.shut_down(state);
      if (state.bulk_writer) state.bulk_writer->shutdown_socket();
      if (state.media_writer) state.media_writer->shutdown_socket();
      state.sender.reset();
      KIVO_INFO("kivo_agent", "agent runtime cleanup finished", log::field("reason", reason));
    }
    // Must run outside the lock: stop_threads takes shared_.mutex itself and joins threads that
    // may be waiting on it.
    stop_threads();

    if (!ended) return fail(ended.error());
    // Only an XPC termination while not quitting, or a failed wait, makes the exit a failure.
    if (ended->kind == ShutdownRequest::Kind::kXpcTerminated && !ended->quitting) {
      return fail(AgentFailure("agent XPC connection terminated: " + ended->detail));
    }
    return {};
  }

  // Ends every loop and joins its thread: the stop flag for the maintenance
  // loop and the socket threads, the end of the connection for the command
  // loop. The inbound queue is closed first: cancelling waits for the
  // connection's handler, which may be blocked on a full queue.
  void stop_threads() {
    // The stop flag comes first, so the loops that poll it exit once they are woken.
    stop_.set();
    shared_.state.features.cursor->stop();
    shared_.state.features.thumbnails->stop();
    // Closed before the connection is cancelled, because cancelling waits for a handler that may
    // be blocked on a full queue.
    if (inbound_) inbound_->close();
    if (connection_) {
      // The replies already sent (the last status, say) leave before the
      // link goes, within a bound: a service that stopped reading must not
      // hold the agent's exit.
      (void)connection_->flush(kFinalFlush);
      connection_->close();
    }
    {
      // Shutting the sockets down wakes readers and writers blocked on them, so their joins can
      // finish.
      std::lock_guard lock(shared_.mutex);
      if (shared_.state.bulk_writer) shared_.state.bulk_writer->shutdown_socket();
      if (shared_.state.media_writer) shared_.state.media_writer->shutdown_socket();
    }
    (void)command_loop_.join();
    for (OwnedThread& thread : threads_) (void)thread.join();
    // Graphics stops last, after every thread that could read its snapshot has been joined.
    if (graphics_) graphics_->stop();
  }

  RuntimeEnvironment& environment_;
  ShutdownChannel& shutdown_;
  SharedAgentState shared_;
  StateBulkConsumer bulk_consumer_;
  StatePlaybackFrames playback_frames_;
  RuntimeBulkHooks bulk_hooks_;
  StopSignal stop_;
  std::optional<xpc::AgentConnection> connection_;
  std::shared_ptr<xpc::InboundQueue> inbound_;
  std::shared_ptr<DocumentSender> sender_;
  std::shared_ptr<GraphicsSupervisor> graphics_;
  OwnedThread command_loop_;
  std::vector<OwnedThread> threads_;
};

}  // namespace

Expected<void, AgentFailure> run_agent_runtime(RuntimeEnvironment environment) {
  // environment lives in this frame for the runtime's whole life, which matters because the
  // runtime keeps references into it.
  AgentRuntime runtime(environment);
  return runtime.run();
}

}  // namespace kivo::agent
