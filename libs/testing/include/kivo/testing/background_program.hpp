// A program a test or benchmark runs beside what it measures (a video
// player drawing on a private X server, say): started with more
// environment, its output discarded, killed when the object goes. Like
// XvfbServer, it dies with the thread that started it, so a crashed test
// leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kivo/testing/executables.hpp"

extern char** environ;

namespace kivo::testing {

class BackgroundProgram {
 public:
  // Runs `arguments` (the first found on PATH) with `environment`
  // ("NAME=value") added to this process's; running() tells whether it
  // started.
  BackgroundProgram(std::vector<std::string> arguments,
                    const std::vector<std::string>& environment) {
    if (arguments.empty()) return;
    const std::string executable = find_executable(arguments[0]);
    if (executable.empty()) return;
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      ::execve(executable.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
  }
  ~BackgroundProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Whether the program was started and has not ended.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kivo::testing
