// kivo-agent: the per-user session agent. The main thread keeps the place of
// the desktop's event loop (the status item lives there); the runtime thread
// runs the agent and stops the main loop when it is done.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/x11_desktop.hpp"
#include "kivo/core/config.hpp"
#include "kivo/core/log.hpp"
#include "kivo/core/logging.hpp"
#include "kivo/core/threads.hpp"
#include "kivo/files/roots.hpp"
#include "runtime/agent_failure.hpp"
#include "runtime/agent_runtime.hpp"
#include "runtime/logind_session_claim.hpp"
#include "runtime/main_queue.hpp"
#include "runtime/session_claim.hpp"
#include "runtime/shutdown_channel.hpp"
#include "runtime/signal_watch.hpp"
#include "status_ui/make_status_item.hpp"

namespace {

using kivo::agent::AgentFailure;

constexpr std::string_view kRuntimeThread = "kivo-agent-runtime";

int exit_with(const AgentFailure& failure) {
  std::fputs(failure.report().c_str(), stderr);
  return 1;
}

int run_main() {
  // Before any thread exists, so that every thread inherits the mask.
  kivo::agent::block_shutdown_signals();

  auto log_dir = kivo::current_user_log_dir();
  if (!log_dir) return exit_with(AgentFailure(log_dir.error()));
  const std::filesystem::path log_path = *log_dir / "agent.log";
  auto logging = kivo::log::init_file_logging_with_options(log_path, kivo::log::LogFileOptions{});
  if (!logging) {
    return exit_with(
        AgentFailure(logging.error())
            .context(fmt::format("failed to initialize agent logging at {}", log_path.string())));
  }

  kivo::agent::LogindSessionClaimSource claim_source;
  const kivo::agent::SessionClaim claim =
      kivo::agent::sample_session_claim(claim_source, *kivo::Clock::system());

  kivo::agent::MainQueue main_queue;
  kivo::agent::ShutdownChannel shutdown;
  auto status_ui = std::make_shared<kivo::agent::StatusUiLink>(
      std::make_shared<kivo::files::TransferActivityRegistry>(
          kivo::Clock::system(), kivo::files::home_folder(), kivo::files::default_received_root()));
  std::unique_ptr<kivo::agent::StatusItemHost> status_item =
      kivo::agent::make_status_item_host(claim, status_ui, shutdown);
  const auto post_to_main = [&main_queue, &status_item](std::function<void()> work) {
    if (status_item) {
      status_item->post(std::move(work));
    } else {
      main_queue.post(std::move(work));
    }
  };
  std::optional<kivo::Expected<void, AgentFailure>> result;
  auto runtime_thread = kivo::spawn_named_thread(kRuntimeThread, [&] {
    kivo::agent::LogindSessionClaimSource lock_claim_source;
    auto ended = kivo::agent::run_agent_runtime(kivo::agent::RuntimeEnvironment{
        .claim = claim,
        .sample_claim =
            [&lock_claim_source] {
              return kivo::agent::sample_session_claim(lock_claim_source, *kivo::Clock::system());
            },
        .make_features =
            [&post_to_main, &status_ui] {
              const char* display = std::getenv("DISPLAY");
              return kivo::agent::x11_desktop_features(display ? display : "", post_to_main,
                                                       status_ui);
            },
        .shutdown = shutdown});
    if (!ended) {
      KIVO_ERROR("kivo_agent", "agent runtime exited with error",
                 kivo::log::field("error", ended.error().message()));
    }
    result = std::move(ended);
    main_queue.post_stop();
    if (status_item) status_item->stop();
  });
  if (!runtime_thread) {
    return exit_with(
        AgentFailure(runtime_thread.error()).context("failed to start the agent runtime thread"));
  }

  // The main thread serves the status item when there is one, else only its
  // queue.
  if (status_item) {
    status_item->run();
  } else {
    main_queue.run();
  }
  runtime_thread->join();

  int status = 0;
  if (!result) {
    status = exit_with(AgentFailure("agent runtime thread failed"));
  } else if (!*result) {
    status = exit_with(result->error());
  }
  // Logging is flushed and shut down last, by the guard going out of scope.
  return status;
}

}  // namespace

int main() {
  return run_main();
}
