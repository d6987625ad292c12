// An Xorg server on the dummy video driver for tests that switch physical
// modes through RandR: one output, DUMMY0, starting at 1920x1080, with
// modelines for 2560x1440 (30 Hz), 1920x1080, 1440x900 and 1280x800 (and the
// server's standard ones). Xorg takes a configuration file outside its own
// folders only when run as root, so tests skip themselves elsewhere.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "kivo/testing/temp_dir.hpp"
#include "kivo/testing/xvfb_server.hpp"

namespace kivo::testing {

class DummyXorg {
 public:
  static bool available() {
    return XvfbServer::available("Xorg") &&
           std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so");
  }

  DummyXorg() {
    std::ofstream(dir_ / "dummy.conf") << kConfiguration;
    server_ = std::make_unique<XvfbServer>(
        XvfbServer::Options{.screen = "",
                            .extra_arguments = {"-config", (dir_ / "dummy.conf").string(),
                                                "-logfile", (dir_ / "xorg.log").string()},
                            .timeout = std::chrono::milliseconds(20'000),
                            .executable = "Xorg"});
  }

  bool start() { return server_->start(); }
  std::string display_name() const { return server_->display_name(); }
  const std::string& last_error() const { return server_->last_error(); }

 private:
  static constexpr const char* kConfiguration = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1440x900" 106.50 1440 1528 1672 1904 900 903 909 934 -hsync +vsync
  Modeline "1280x800" 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync
  Modeline "2560x1440" 146.25 2560 2680 2944 3328 1440 1443 1448 1468 -hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1440x900" "1280x800" "2560x1440"
    Virtual 2560 1440
  EndSubSection
EndSection
)";

  TempDir dir_;
  std::unique_ptr<XvfbServer> server_;
};

}  // namespace kivo::testing
