// A private session bus (dbus-daemon --session) for tests that export or call
// objects on D-Bus: its own socket in a temporary folder, stopped with the
// test. Tests skip themselves where dbus-daemon is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kivo/testing/command_output.hpp"
#include "kivo/testing/executables.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::testing {

class PrivateSessionBus {
 public:
  static bool available() { return !find_executable("dbus-daemon").empty(); }

  PrivateSessionBus() = default;
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Starts the daemon and returns once it printed its address; empty on
  // failure. Like XvfbServer, the daemon dies with the thread that started it.
  bool start() {
    const std::string executable = find_executable("dbus-daemon");
    if (executable.empty()) return false;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{executable,
                                  "--session",
                                  "--nofork",
                                  "--nopidfile",
                                  "--address=unix:path=" + (dir_.path() / "bus").string(),
                                  "--print-address=" + std::to_string(pipe_fds[1])};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::fcntl(pipe_fds[1], F_SETFD, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    pid_ = pid;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos) return false;
    address_ = line.substr(0, end);
    return true;
  }

  // "unix:path=...,guid=..."
  const std::string& address() const { return address_; }

  // What `busctl --json=short <arguments>` prints on this bus (for a call,
  // {"type":...,"data":[...]}); busctl's errors go to the test's log.
  std::string busctl(const std::string& arguments) const {
    return command_output("busctl --address='" + address_ + "' --json=short -- " + arguments);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kivo::testing
