// Runs the real kivo-agent binary for end-to-end tests: its own system root
// and home, standard error kept in a file, and a bounded wait for its exit.
//
// The agent finds its log folder through the password database, not $HOME.
// Each run gets a database of its own (libnss-wrapper: one passwd line, this
// user's ids with the run's home), so every run writes its own log and runs
// in parallel cannot disturb each other.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/core/config.hpp"
#include "kivo/core/file_io.hpp"

extern char** environ;

namespace kivo::agent::e2e {

class AgentProcess {
 public:
  // `extra_environment` holds "NAME=value" entries added to the agent's
  // otherwise fixed environment (e.g. its DISPLAY); they take the place of
  // fixed entries of the same name.
  AgentProcess(const std::filesystem::path& root, const std::filesystem::path& home,
               std::filesystem::path stderr_path,
               const std::vector<std::string>& extra_environment = {})
      : stderr_path_(std::move(stderr_path)) {
    std::vector<std::string> environment = extra_environment;
    const std::string root_entry = "KIVO_SYSTEM_ROOT=" + root.string();
    const std::string home_entry = "HOME=" + home.string();
    for (const std::string* entry : {&root_entry, &home_entry, &kColorOff, &kDebugLog}) {
      if (!overridden(*entry, extra_environment)) environment.push_back(*entry);
    }
    for (std::string& entry : private_password_database(root / "nss", home)) {
      environment.push_back(std::move(entry));
    }
    log_path_ = home / "Library" / "Logs" / "Kivo" / "agent.log";
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Another build's agent when KIVO_AGENT_UNDER_TEST names one (a benchmark
    // comparing two trees), else the one built with these tests.
    const char* chosen = std::getenv("KIVO_AGENT_UNDER_TEST");
    std::string binary = chosen != nullptr && *chosen != '\0' ? chosen : KIVO_AGENT_BINARY;
    char* argv[] = {binary.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or nothing when the agent is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  std::string standard_error() const {
    auto text = read_text_file_if_present(stderr_path_);
    return text && *text ? **text : std::string();
  }

  // The log this run wrote so far.
  std::string log() const {
    auto text = read_text_file_if_present(log_path_);
    return text && *text ? **text : std::string();
  }

 private:
  inline static const std::string kColorOff = "NO_COLOR=1";
  inline static const std::string kDebugLog = "KIVO_LOG=debug";

  static bool overridden(const std::string& entry, const std::vector<std::string>& extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(extra.begin(), extra.end(),
                       [&](const std::string& other) { return other.rfind(name, 0) == 0; });
  }

  // Writes a passwd and a group file naming this user with `home` into
  // `folder`; the environment entries that make the agent use them.
  static std::vector<std::string> private_password_database(const std::filesystem::path& folder,
                                                            const std::filesystem::path& home) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::filesystem::path passwd = folder / "passwd";
    const std::filesystem::path group = folder / "group";
    std::ofstream(passwd) << "kivo-test:x:" << uid << ':' << gid << ":Kivo test:" << home.string()
                          << ":/bin/sh\n";
    std::ofstream(group) << "kivo-test:x:" << gid << ":\n";
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + passwd.string(),
            "NSS_WRAPPER_GROUP=" + group.string(),
            // The wrapper loads libc with RTLD_DEEPBIND, which the
            // sanitizers cannot run with.
            "NSS_WRAPPER_DISABLE_DEEPBIND=1",
            // The sanitizer's runtime must come first among the preloaded
            // libraries unless told that the order is fine.
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }

  std::filesystem::path stderr_path_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kivo::agent::e2e
