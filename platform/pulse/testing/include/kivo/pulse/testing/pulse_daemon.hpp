// A private PulseAudio daemon for the tests of the backends and of the
// agent: its own runtime, state and configuration folders under a temporary
// folder, a native-protocol socket there that takes anonymous clients, and the null sinks a test
// asks for (the first is the default sink). Also a pacat client that plays a tone into one of its
// sinks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo/testing/child_process.hpp"
#include "kivo/testing/executables.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::pulse::testing {

using kivo::testing::find_executable;

using Child = kivo::testing::ChildProcess;

// Whether a Unix socket at `path` takes a connection.
inline bool accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  return connected == 0;
}

class PulseDaemon {
 public:
  static bool available() {
    return !find_executable("pulseaudio").empty() && !find_executable("pacat").empty();
  }

  // Starts the daemon with a null sink for each name (48 kHz stereo); the
  // first is the default sink. Returns once the socket takes clients.
  bool start(const std::vector<std::string>& sinks) {
    std::string script;
    for (const std::string& sink : sinks) {
      script += "load-module module-null-sink sink_name=" + sink +
                " format=s16le rate=48000 channels=2\n";
    }
    script +=
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_path() + "\n";
    if (!sinks.empty()) script += "set-default-sink " + sinks.front() + "\n";
    const auto script_path = dir_.write("default.pa", script);
    std::vector<std::string> args{find_executable("pulseaudio"),
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--system=no",
                                  "-n",
                                  "-F",
                                  script_path.string()};
    daemon_ = Child(args, environment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket_path())) {
      if (!daemon_.running() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void kill() { daemon_.kill(); }

  std::string server() const { return "unix:" + socket_path(); }
  const kivo::testing::TempDir& dir() const { return dir_; }

  // pacat playing `seconds` of a sine of `frequency` Hz at `amplitude`
  // (full scale 1.0) into `sink`, as 16-bit mono at 48 kHz.
  Child play_tone(const std::string& sink, double frequency, double amplitude, double seconds) {
    const auto frames = static_cast<std::size_t>(48'000 * seconds);
    std::vector<std::int16_t> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<std::int16_t>(std::lround(
          32767.0 * amplitude *
          std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48'000)));
    }
    const std::string path = (dir_ / ("tone-" + std::to_string(tones_++) + ".raw")).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    return Child(
        {find_executable("pacat"), "--server=" + server(), "--device=" + sink, "--format=s16le",
         "--rate=48000", "--channels=1", "--raw", "--playback", "--latency-msec=40", path},
        environment());
  }

 private:
  std::string socket_path() const { return (dir_ / "native").string(); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) {
      env.push_back(std::string(name) + "=" + dir_.path().string());
    }
    return env;
  }

  kivo::testing::TempDir dir_;
  Child daemon_;
  int tones_ = 0;
};

// The amplitude (full scale 1.0) of `frequency` Hz in the loudest 100 ms
// window of `samples` (48 kHz), by the Goertzel algorithm.
inline double tone_amplitude(const std::vector<float>& samples, double frequency) {
  constexpr std::size_t kWindow = 4'800;
  double loudest = 0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48'000);
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
    double previous = 0;
    double before = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      const double current = static_cast<double>(samples[i]) + coefficient * previous - before;
      before = previous;
      previous = current;
    }
    const double power = previous * previous + before * before - coefficient * previous * before;
    loudest = std::max(loudest, 2 * std::sqrt(std::max(power, 0.0)) / kWindow);
  }
  return loudest;
}

}  // namespace kivo::pulse::testing
