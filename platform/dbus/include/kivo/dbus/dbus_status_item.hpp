// DbusStatusItem: the status item on a freedesktop desktop. A
// StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem,
// registered with the desktop's org.kde.StatusNotifierWatcher when there is
// one) whose menu is a dbusmenu (com.canonical.dbusmenu at /MenuBar), on the
// session bus.
//
// Threads: the item is also the status item's main thread. run() serves the
// bus, posted work and timers on the thread that calls it until stop();
// show_button, rebuild_menu and every event callback run on that thread.
// post, post_at and stop are safe from any thread. The bus connection is
// opened by connect() and used only by the thread in run() afterwards.
//
// Menu entries get the ids 1, 2, ... in the order of the layout (0 is the
// root); a "clicked" event on an entry reports it with the revision of the
// layout it came from, so a click on a menu that was replaced meanwhile can
// be told apart.
//
// Errors of connect() (InvalidMessage): "session bus unavailable: {}" when
// the bus cannot be reached, "status item export failed: {}" when the
// objects cannot be exported. A desktop without a StatusNotifierWatcher is
// no error: the item is exported and waits for one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kivo/core/clock.hpp"
#include "kivo/core/result.hpp"
#include "kivo/status_menu/status_item_controller.hpp"

namespace kivo::dbus {

class DbusStatusItem final : public status_menu::StatusItemView,
                             public status_menu::MainThreadQueue {
 public:
  struct Options {
    // A bus address ("unix:path=..."); empty: the user's session bus.
    std::string bus_address;
    // The item's Id and the menu's name for the desktop.
    std::string id = "kivo-agent";
    // The time base of post_at (the controller's clock).
    std::shared_ptr<const Clock> clock;
  };

  // What the desktop asks of the item. Each runs on the run() thread.
  struct Events {
    std::function<void()> menu_will_open;
    std::function<void()> menu_did_close;
    // An entry of the menu of `revision` was chosen.
    std::function<void(const status_menu::MenuEntry& entry, std::uint64_t revision)> chosen;
    // The item itself was activated (a primary click where the host does
    // not open the menu).
    std::function<void()> activated;
  };

  static Result<std::unique_ptr<DbusStatusItem>> connect(Options options);
  ~DbusStatusItem() override;
  DbusStatusItem(const DbusStatusItem&) = delete;
  DbusStatusItem& operator=(const DbusStatusItem&) = delete;

  // Before run().
  void set_events(Events events);
  // The item's name on the bus: "org.kde.StatusNotifierItem-<pid>-1", or
  // the connection's unique name when another item of this process holds
  // that one. The watcher is given this name.
  std::string bus_name() const;

  // Asks the application of that identifier to come forward
  // (org.freedesktop.Application.Activate on its well-known name, which
  // starts it when the bus can). The run() thread only; does not wait for
  // the application. False when no such application is running or
  // activatable.
  bool activate_application(const std::string& id);

  // Serves the bus until stop(); work posted before then runs, in order.
  void run();
  void stop();

  // status_menu::MainThreadQueue.
  void post(std::function<void()> work) override;
  void post_at(Clock::time_point when, std::function<void()> work) override;

  // status_menu::StatusItemView. The title becomes the item's Title (and
  // label, where the desktop shows one), the tool tip its ToolTip.
  void show_button(const std::string& title, const std::string& tooltip) override;
  void rebuild_menu(const status_menu::MenuLayout& layout) override;

  class Impl;

 private:
  explicit DbusStatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::dbus
