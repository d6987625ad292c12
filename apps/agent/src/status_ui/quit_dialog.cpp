#include "status_ui/quit_dialog.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kivo/core/log.hpp"

extern char** environ;

namespace kivo::agent {
namespace {

// Runs `args` (looked up on PATH) and waits; its exit status, or nothing
// when it could not be started.
std::optional<int> run_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return -1;
  // 127: the shell's "not found", which posix_spawnp reports this way on
  // some C libraries.
  return WEXITSTATUS(status);
}

}  // namespace

bool confirm_quit_with_dialog(const status_menu::StatusItemTexts& texts) {
  auto answer = run_and_wait({"zenity", "--question", "--icon-name=dialog-warning",
                              "--title=" + texts.quit_title, "--text=" + texts.quit_message,
                              "--ok-label=" + texts.confirm, "--cancel-label=" + texts.cancel});
  if (!answer || *answer == 127) {
    answer = run_and_wait({"kdialog", "--title", texts.quit_title, "--warningcontinuecancel",
                           texts.quit_message, "--continue-label", texts.confirm, "--cancel-label",
                           texts.cancel});
  }
  if (!answer || *answer == 127) {
    KIVO_WARN("kivo_quit", "quit confirmation alert was not created");
    return false;
  }
  return *answer == 0;
}

}  // namespace kivo::agent
