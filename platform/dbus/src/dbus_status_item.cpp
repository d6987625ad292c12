/*
 * Publishes a tray status item and its menu on the D-Bus session bus, and runs the single loop
 * that serves both. connect() opens the bus, creates a nonblocking eventfd for wake-ups, builds
 * the Impl and exports the two objects before it hands out the item. run() then repeats the same
 * cycle: drain bus messages, run posted work and due timers, then poll the bus fd and the eventfd
 * together. post(), post_at() and stop() only touch the mutex-guarded queue, timers and flag, and
 * then write to the eventfd so that a blocked poll returns. The remaining methods change exported
 * state directly and emit the matching signals.
 */
#include "kivo/dbus/dbus_status_item.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kivo/core/log.hpp"
#include "status_item_impl.hpp"

namespace kivo::dbus {
namespace {

// sd-bus reports failures as negative errno values, so the sign is flipped before strerror; for
// example, -2 yields the text for ENOENT.
std::string bus_error_text(int negative_errno) {
  return std::strerror(-negative_errno);
}

// An empty address means the user's default session bus. Otherwise the connection is built step by
// step, each step running only while the previous ones succeeded, and it is marked as a bus client
// before it starts.
Result<BusHandle> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // The handle takes ownership before the error check, so a connection that sd_bus_new made but a
  // later step failed on is still released.
  BusHandle bus(raw);
  if (r < 0) {
    return fail(
        KivoError::invalid_message(fmt::format("session bus unavailable: {}", bus_error_text(r))));
  }
  return bus;
}

}  // namespace

// A missing clock falls back to the system clock, so run() and post_at() always have one to read.
DbusStatusItem::Impl::Impl(DbusStatusItem::Options options_in, BusHandle bus_in, UniqueFd wake_in)
    : options(std::move(options_in)), bus(std::move(bus_in)), wake(std::move(wake_in)) {
  if (!options.clock) options.clock = Clock::system();
}

// Both vtables get this Impl as userdata, which is how every callback in the two objects reaches
// this state. The slots kept in slots_ keep the exports alive as long as the Impl. The menu is
// exported only if the item export succeeded.
Result<void> DbusStatusItem::Impl::export_objects() {
  sd_bus_slot* item_slot = nullptr;
  int r = sd_bus_add_object_vtable(bus.get(), &item_slot, kItemPath, kItemInterface,
                                   status_notifier_item_vtable(), this);
  slots_.emplace_back(item_slot);
  sd_bus_slot* menu_slot = nullptr;
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus.get(), &menu_slot, kMenuPath, kMenuInterface,
                                 dbusmenu_vtable(), this);
    slots_.emplace_back(menu_slot);
  }
  if (r < 0) {
    return fail(KivoError::invalid_message(
        fmt::format("status item export failed: {}", bus_error_text(r))));
  }

  // Items go by a name of this form, which hosts that look for items
  // themselves find; without it, the unique name stands in.
  const std::string wanted = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // Flags of 0 neither replace an existing owner nor queue for the name. If the request fails, the
  // connection's unique name (of the form ":1.42") is used instead.
  if (sd_bus_request_name(bus.get(), wanted.c_str(), 0) >= 0) {
    bus_name = wanted;
  } else {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus.get(), &unique);
    bus_name = unique != nullptr ? unique : "";
  }

  // A desktop without a watcher is no error: the item is still there for a
  // host that comes later to find by its name.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // This is a blocking call, made once at connect time. It passes whichever name was settled on
  // above.
  r = sd_bus_call_method(bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", &error,
                         nullptr, "s", bus_name.c_str());
  if (r < 0) {
    KIVO_INFO("kivo_agent", "no status notifier watcher on the session bus",
              log::field("error", error.message != nullptr ? error.message : bus_error_text(r)));
  }
  sd_bus_error_free(&error);
  return {};
}

// Each write adds 1 to the eventfd counter. Any nonzero count makes the fd readable, so repeated
// wakes before run() reads it collapse into a single wake-up, and the write's result is ignored.
void DbusStatusItem::Impl::wake_loop() {
  const std::uint64_t one = 1;
  (void)::write(wake.get(), &one, sizeof one);
}

void DbusStatusItem::Impl::emit_item_signal(const char* member) {
  sd_bus_emit_signal(bus.get(), kItemPath, kItemInterface, member, "");
}

// The signal carries the current revision and parent 0, telling hosts to refetch the whole tree
// from the root.
void DbusStatusItem::Impl::emit_layout_updated() {
  sd_bus_emit_signal(bus.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", menu_revision, 0);
}

// Each step returns on its first failure; the bus and fd handles built so far are released by
// their owners.
Result<std::unique_ptr<DbusStatusItem>> DbusStatusItem::connect(Options options) {
  auto bus = open_bus(options.bus_address);
  if (!bus) return fail(bus.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(KivoError::io_errno(errno));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*bus), std::move(wake));
  if (auto exported = impl->export_objects(); !exported) return fail(exported.error());
  return std::unique_ptr<DbusStatusItem>(new DbusStatusItem(std::move(impl)));
}

DbusStatusItem::DbusStatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DbusStatusItem::~DbusStatusItem() = default;

void DbusStatusItem::set_events(Events events) {
  impl_->events = std::move(events);
}

std::string DbusStatusItem::bus_name() const {
  return impl_->bus_name;
}

// The work is queued under the mutex and the loop is woken afterwards, so a run() blocked in poll
// picks it up without waiting for its timeout.
void DbusStatusItem::post(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(work));
  }
  impl_->wake_loop();
}

// Timers share a multimap keyed by time, so timers with equal times run in the order they were
// posted.
void DbusStatusItem::post_at(Clock::time_point when, std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->timers.emplace(when, std::move(work));
  }
  impl_->wake_loop();
}

// This does not end run() at once: run() breaks only on a pass that found no work to run, so work
// posted before stop() still runs.
void DbusStatusItem::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake_loop();
}

void DbusStatusItem::run() {
  Impl& impl = *impl_;
  sd_bus* bus = impl.bus.get();
  for (;;) {
    // Everything the bus has for us, then the work that is due.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // The queue is swapped out under the lock and run after the lock is released. This lets work
    // call post() itself without deadlock; such work lands in the fresh queue and runs on the next
    // pass.
    std::deque<std::function<void()>> due;
    Clock::time_point next_timer = Clock::time_point::max();
    bool stopping = false;
    {
      std::lock_guard lock(impl.mutex);
      due.swap(impl.posted);
      const Clock::time_point now = impl.options.clock->now();
      // Timers are ordered by time, so only a prefix is due. For example, with timers at 3 s, 5 s
      // and 8 s and now at 5 s, the first two run and 8 s becomes next_timer.
      while (!impl.timers.empty() && impl.timers.begin()->first <= now) {
        due.push_back(std::move(impl.timers.begin()->second));
        impl.timers.erase(impl.timers.begin());
      }
      if (!impl.timers.empty()) next_timer = impl.timers.begin()->first;
      stopping = impl.stopping && impl.posted.empty();
    }
    for (auto& work : due) work();
    if (!due.empty()) continue;  // the work may have posted more, or used the bus
    // Timers that are not yet due when stopping are dropped, not run.
    if (stopping) break;

    // A timeout of -1 makes poll wait with no limit when no timer is pending. The wait is rounded
    // up so that poll does not wake just before the timer is due. It is clamped to 0–60000 ms, so
    // an overdue timer gives 0 and a distant one is rechecked at least every minute.
    int timeout_ms = -1;
    if (next_timer != Clock::time_point::max()) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(next_timer - impl.options.clock->now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    }
    std::uint64_t bus_timeout_us = 0;
    // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, with UINT64_MAX meaning
    // none. It is turned into remaining milliseconds, rounded up: a deadline of 1,500,000 µs with
    // now at 1,000,001 µs gives (499,999+999)/1000 = 500 ms. The shorter of the timer wait and the
    // bus wait wins.
    if (sd_bus_get_timeout(bus, &bus_timeout_us) > 0 && bus_timeout_us != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      const auto bus_ms = static_cast<int>(
          bus_timeout_us > now_us
              ? std::min<std::uint64_t>((bus_timeout_us - now_us + 999) / 1000, 60'000)
              : 0);
      timeout_ms = timeout_ms < 0 ? bus_ms : std::min(timeout_ms, bus_ms);
    }
    // The bus fd is polled for whatever sd-bus currently needs (for example output while messages
    // wait to be written); the eventfd is polled for readability.
    pollfd fds[2] = {
        {.fd = sd_bus_get_fd(bus),
         .events = static_cast<short>(sd_bus_get_events(bus)),
         .revents = 0},
        {.fd = impl.wake.get(), .events = POLLIN, .revents = 0},
    };
    // A signal that interrupts poll just starts another pass; any other poll error ends run().
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    // Reading the 8-byte counter resets it to zero, so the eventfd stays unreadable until the next
    // wake_loop().
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(impl.wake.get(), &count, sizeof count);
    }
  }
  // Writes out messages still queued, such as replies or signals from the last work, before
  // returning.
  sd_bus_flush(bus);
}

// Returns true only if the Activate call could be queued. The id must either own a name right now
// or appear among the names the bus can activate. The call is sent without a reply handler, so
// true says nothing about whether activation succeeded. The NameHasOwner query blocks.
bool DbusStatusItem::activate_application(const std::string& id) {
  sd_bus* bus = impl_->bus.get();
  int has_owner = 0;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                         id.c_str()) >= 0) {
    sd_bus_message_read(reply, "b", &has_owner);
  }
  sd_bus_message_unref(reply);
  bool known = has_owner != 0;
  if (!known) {
    char** names = nullptr;
    // Every string and the array itself are freed here, including entries after a match.
    if (sd_bus_list_names(bus, nullptr, &names) >= 0 && names != nullptr) {  // activatable
      for (char** name = names; *name != nullptr; ++name) {
        if (id == *name) known = true;
        std::free(*name);
      }
      std::free(names);
    }
  }
  if (!known) return false;
  // "/com/kivo/main" for "com.kivo.main".
  std::string path = "/" + id;
  std::replace(path.begin(), path.end(), '.', '/');
  // Dashes become underscores, so "com.kivo.my-app" becomes "/com/kivo/my_app".
  std::replace(path.begin(), path.end(), '-', '_');
  // The trailing 0 appends the "a{sv}" platform-data argument as an empty dictionary.
  return sd_bus_call_method_async(bus, nullptr, id.c_str(), path.c_str(),
                                  "org.freedesktop.Application", "Activate", nullptr, nullptr,
                                  "a{sv}", 0) >= 0;
}

// Both strings are stored before any signal goes out, so a host that reacts by reading Title or
// ToolTip sees the new values. A value that did not change emits no signal.
void DbusStatusItem::show_button(const std::string& title, const std::string& tooltip) {
  const bool title_changed = impl_->title != title;
  const bool tooltip_changed = impl_->tooltip != tooltip;
  impl_->title = title;
  impl_->tooltip = tooltip;
  if (title_changed) impl_->emit_item_signal("NewTitle");
  if (tooltip_changed) impl_->emit_item_signal("NewToolTip");
}

// The icons are redrawn for the new entries, so icons[i] always matches layout.entries[i]. The
// revision is bumped before the signal, so LayoutUpdated and later GetLayout replies carry the
// same new number.
void DbusStatusItem::rebuild_menu(const status_menu::MenuLayout& layout) {
  impl_->layout = layout;
  impl_->icons = impl_->history_icons.draw(layout.entries);
  ++impl_->menu_revision;
  impl_->emit_layout_updated();
}

}  // namespace kivo::dbus
