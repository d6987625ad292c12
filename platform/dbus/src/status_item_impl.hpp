// The state behind DbusStatusItem, shared by the loop and the two exported
// objects. Everything but the posted-work queue belongs to the run() thread
// (and to connect() before it starts).
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo/core/unique_fd.hpp"
#include "kivo/dbus/dbus_status_item.hpp"

namespace kivo::dbus {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusHandle = std::unique_ptr<sd_bus, BusDeleter>;
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotDeleter>;

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The pictures of the menu's history entries as PNG ("icon-data"), kept
// from one rebuild to the next so that a screenshot is decoded once while
// its entry stays in the menu.
class HistoryIcons {
 public:
  // One picture per entry of `entries`; empty for entries without one.
  std::vector<std::vector<std::uint8_t>> draw(const std::vector<status_menu::MenuEntry>& entries);

 private:
  struct Drawn {
    std::optional<std::string> screenshot;
    std::optional<std::string> os;
    std::vector<std::uint8_t> png;
  };
  std::vector<Drawn> drawn_;
};

class DbusStatusItem::Impl {
 public:
  Impl(DbusStatusItem::Options options, BusHandle bus, UniqueFd wake);

  // Exports both objects and registers with the watcher, when there is one.
  Result<void> export_objects();

  // The exported state.
  DbusStatusItem::Options options;
  BusHandle bus;
  DbusStatusItem::Events events;
  std::string bus_name;  // "org.kde.StatusNotifierItem-<pid>-1", else the unique name
  std::string title;
  std::string tooltip;
  status_menu::MenuLayout layout;
  // The picture of each entry of the layout, by index; empty for none.
  std::vector<std::vector<std::uint8_t>> icons;
  HistoryIcons history_icons;
  // The dbusmenu revision: one more for every rebuild.
  std::uint32_t menu_revision = 1;

  // Posted work and timers, from any thread.
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  bool stopping = false;
  UniqueFd wake;  // an eventfd: posted work wakes the loop

  // Makes run() look at the queue again (any thread).
  void wake_loop();

  // Signals after a change of the exported state.
  void emit_item_signal(const char* member);
  void emit_layout_updated();

 private:
  std::vector<SlotHandle> slots_;
};

// The vtables of the two objects (sni_object.cpp, dbusmenu_object.cpp).
const sd_bus_vtable* status_notifier_item_vtable();
const sd_bus_vtable* dbusmenu_vtable();

// The product picture as StatusNotifierItem pixmaps (ARGB32, network byte
// order), appended as "a(iiay)".
int append_product_icon(sd_bus_message* reply);

}  // namespace kivo::dbus
