// StatusItemHost: the status item on the main thread. It installs the
// StatusItemController over the desktop's item, and acts on the menu: the
// show app entry brings the main application forward, a history entry sends
// a connect intent first, the quit entry asks the user and then asks the
// runtime to quit everything.
//
// Threads: run() on the main thread, which it keeps until stop() (any
// thread). Every menu action runs there; a quit confirmation is modal, so
// refreshes posted meanwhile wait for it.
//
// A quit is accepted only from the quit entry of the menu on screen (the
// latest rebuild, while installed): a click from a replaced menu is logged
// WARN "quit menu action rejected" (target kivo_quit) and ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kivo/status_menu/status_item_controller.hpp"
#include "kivo/status_menu/status_texts.hpp"
#include "runtime/shutdown_channel.hpp"
#include "status_ui/status_ui_link.hpp"

namespace kivo::agent {

// The desktop's side of the item: a view that is also the main thread's
// queue, run by the thread that calls run().
class StatusItemDesktop {
 public:
  virtual ~StatusItemDesktop() = default;
  virtual status_menu::StatusItemView& view() = 0;
  virtual status_menu::MainThreadQueue& queue() = 0;
  // Menu events go to `host` from now on.
  virtual void set_menu_events(
      std::function<void()> will_open, std::function<void()> did_close,
      std::function<void(const status_menu::MenuEntry&, std::uint64_t)> chosen) = 0;
  virtual void run() = 0;
  virtual void stop() = 0;
  // Brings the main application (by its identifier) forward; false when it
  // could not be asked to.
  virtual bool show_application(const std::string& id) = 0;
};

struct StatusItemHostPorts {
  std::shared_ptr<StatusUiLink> link;
  std::unique_ptr<StatusItemDesktop> desktop;
  ShutdownChannel* shutdown = nullptr;
  std::shared_ptr<const Clock> clock;
  // Asks the user to confirm quitting, modally; true when confirmed.
  std::function<bool(const status_menu::StatusItemTexts&)> confirm_quit;
};

class StatusItemHost {
 public:
  // The main application's identifier.
  static constexpr const char* kMainApplicationId = "com.kivo.main";

  explicit StatusItemHost(StatusItemHostPorts ports);

  // Installs the item, serves it until stop(), removes it.
  void run();
  void stop();
  // Runs work on the main thread (for the runtime's jobs).
  void post(std::function<void()> work);

 private:
  void chosen(const status_menu::MenuEntry& entry, std::uint64_t revision);
  void quit(std::uint64_t revision);
  void show_main_application();

  StatusItemHostPorts ports_;
  std::shared_ptr<status_menu::StatusItemController> controller_;
};

}  // namespace kivo::agent
