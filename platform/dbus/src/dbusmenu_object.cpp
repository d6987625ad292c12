// The com.canonical.dbusmenu object: the menu's layout as the host reads it,
// and the host's events (opened, closed, clicked).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status_item_impl.hpp"

namespace kivo::dbus {
namespace {

using status_menu::MenuEntry;

// The userdata is the Impl registered in export_objects, so each callback in this object reads the
// shared state through this cast.
DbusStatusItem::Impl& impl_of(void* userdata) {
  return *static_cast<DbusStatusItem::Impl*>(userdata);
}

// An underscore marks the next letter as the entry's access key; a literal
// one is doubled.
std::string menu_label(std::string_view text) {
  // For example, "Save_as" becomes "Save__as". Labels therefore display their underscores
  // literally and never get an access key.
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    if (c == '_') label.push_back('_');
    label.push_back(c);
  }
  return label;
}

// The entry of id `id` (1-based), or null.
const MenuEntry* entry_of(const DbusStatusItem::Impl& impl, std::int32_t id) {
  // Ids map to entries by position: id 1 is entries[0] and id 3 is entries[2]. Id 0, the root, has
  // no entry and returns null just like an out-of-range id.
  if (id < 1 || static_cast<std::size_t>(id) > impl.layout.entries.size()) return nullptr;
  return &impl.layout.entries[static_cast<std::size_t>(id) - 1];
}

// Appends one "{sv}" dict entry. For "b", value points to an int; for "s", the C string pointer
// itself is passed, since append_basic takes string types that way. The steps stop at the first
// negative result, which is returned.
int append_variant(sd_bus_message* m, const char* key, const char* type, const void* value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  if (r >= 0) r = sd_bus_message_append_basic(m, type[0], value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Like append_variant, but for a byte array copied from the vector; an empty vector gives an empty
// array.
int append_bytes_variant(sd_bus_message* m, const char* key,
                         const std::vector<std::uint8_t>& bytes) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The picture of item `id`, or null.
const std::vector<std::uint8_t>* icon_of(const DbusStatusItem::Impl& impl, std::int32_t id) {
  // Uses the same id-to-index mapping as entry_of. An empty picture counts as none, so entries
  // without one send no "icon-data".
  if (id < 1 || static_cast<std::size_t>(id) > impl.icons.size()) return nullptr;
  const std::vector<std::uint8_t>& icon = impl.icons[static_cast<std::size_t>(id) - 1];
  return icon.empty() ? nullptr : &icon;
}

// The properties of item `id` (0: the root), as "a{sv}".
int append_properties(sd_bus_message* m, const DbusStatusItem::Impl& impl, std::int32_t id) {
  // The root advertises a submenu, a separator carries only its type, and any other entry carries
  // its label, enabled flag and optional picture. An id with no entry gets an empty dictionary
  // rather than an error.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    r = append_variant(m, "children-display", "s", "submenu");
  } else if (const MenuEntry* entry = entry_of(impl, id)) {
    if (entry->kind == MenuEntry::Kind::kSeparator) {
      r = append_variant(m, "type", "s", "separator");
    } else {
      const std::string label = menu_label(entry->label);
      const int enabled = entry->enabled ? 1 : 0;
      r = append_variant(m, "label", "s", label.c_str());
      if (r >= 0) r = append_variant(m, "enabled", "b", &enabled);
      if (const std::vector<std::uint8_t>* icon = icon_of(impl, id); r >= 0 && icon != nullptr) {
        r = append_bytes_variant(m, "icon-data", *icon);
      }
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Item `id` with its children down to `depth` levels (-1: all), as
// "(ia{sv}av)".
int append_item(sd_bus_message* m, const DbusStatusItem::Impl& impl, std::int32_t id,
                std::int32_t depth) {
  // The layout is flat, so only the root ever lists children. A depth of 0 returns the root alone;
  // -1 is passed down unchanged, meaning all levels. A positive depth is decremented, so depth 1
  // yields the root with every entry, each at depth 0.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = append_properties(m, impl, id);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r >= 0 && id == 0 && depth != 0) {
    const auto count = static_cast<std::int32_t>(impl.layout.entries.size());
    for (std::int32_t child = 1; r >= 0 && child <= count; ++child) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = append_item(m, impl, child, depth < 0 ? depth : depth - 1);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The third argument, the requested property names, is never read, so every property is sent. A
// parent that is neither the root nor an existing entry gets InvalidArgs. The reply starts with
// the current revision.
int on_get_layout(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  const DbusStatusItem::Impl& impl = impl_of(userdata);
  std::int32_t parent = 0;
  std::int32_t depth = 0;
  int r = sd_bus_message_read(message, "ii", &parent, &depth);
  if (r < 0) return r;
  if (parent != 0 && entry_of(impl, parent) == nullptr) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", impl.menu_revision);
  if (r >= 0) r = append_item(reply, impl, parent, depth);
  // A null bus sends on the bus the reply message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int on_get_group_properties(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  const DbusStatusItem::Impl& impl = impl_of(userdata);
  std::vector<std::int32_t> ids;
  int r = sd_bus_message_enter_container(message, 'a', "i");
  std::int32_t id = 0;
  while (r >= 0 && (r = sd_bus_message_read(message, "i", &id)) > 0) ids.push_back(id);
  if (r >= 0) r = sd_bus_message_exit_container(message);
  if (r < 0) return r;
  // Every property is sent whatever names were asked for, as hosts expect.
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (std::int32_t wanted : ids) {
    if (r < 0) break;
    // Ids that name no entry are skipped instead of failing the call. With two entries, asking for
    // [0, 2, 99] returns records for 0 and 2 only.
    if (wanted != 0 && entry_of(impl, wanted) == nullptr) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", wanted);
    if (r >= 0) r = append_properties(reply, impl, wanted);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The root has no entry, so asking about id 0 gets InvalidArgs. Only label, enabled and, when a
// picture exists, icon-data are answered; any other name gets "no such property".
int on_get_property(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  const DbusStatusItem::Impl& impl = impl_of(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &name);
  if (r < 0) return r;
  const MenuEntry* entry = entry_of(impl, id);
  if (entry == nullptr) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  const std::string property = name;
  if (property == "label") {
    // The label goes through menu_label, so it matches what GetLayout sends.
    return sd_bus_reply_method_return(message, "v", "s", menu_label(entry->label).c_str());
  }
  if (property == "enabled") {
    return sd_bus_reply_method_return(message, "v", "b", entry->enabled ? 1 : 0);
  }
  if (const std::vector<std::uint8_t>* icon = icon_of(impl, id);
      property == "icon-data" && icon != nullptr) {
    // The byte array is added with sd_bus_message_append_array, so this reply is built and sent by
    // hand rather than through sd_bus_reply_method_return.
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(message, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', icon->data(), icon->size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

// One host event. Opening and closing concern the root; a click, an entry.
void handle_event(DbusStatusItem::Impl& impl, std::int32_t id, std::string_view event) {
  // Any other combination is ignored, including opened or closed on an entry. A click fires chosen
  // only for an existing, enabled entry, and the layout's revision is passed along with it.
  const auto& events = impl.events;
  if (event == "opened" && id == 0) {
    if (events.menu_will_open) events.menu_will_open();
  } else if (event == "closed" && id == 0) {
    if (events.menu_did_close) events.menu_did_close();
  } else if (event == "clicked") {
    const MenuEntry* entry = entry_of(impl, id);
    if (entry != nullptr && entry->enabled && events.chosen) {
      // A copy: the callback may rebuild the menu.
      const MenuEntry chosen = *entry;
      events.chosen(chosen, impl.layout.revision);
    }
  }
}

int on_event(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &event);
  // The event's data variant and its timestamp are skipped unread.
  if (r >= 0) r = sd_bus_message_skip(message, "vu");
  if (r < 0) return r;
  const std::string name = event;
  // Answered first: the callback may run a modal confirmation.
  r = sd_bus_reply_method_return(message, "");
  handle_event(impl_of(userdata), id, name);
  return r;
}

// Collects the id and name of every record, replies, and only then handles the events in order, as
// on_event does. The loop ends when entering the next record returns 0 at the end of the array.
// The names are copied into std::string as they are collected.
int on_event_group(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  std::vector<std::pair<std::int32_t, std::string>> events;
  int r = sd_bus_message_enter_container(message, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(message, 'r', "isvu");
    if (r <= 0) break;
    std::int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(message, "is", &id, &event);
    if (r >= 0) events.emplace_back(id, event);
    if (r >= 0) r = sd_bus_message_skip(message, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(message);
  }
  if (r < 0) return r;
  // An "ai" with count 0 reports no ids as failed.
  r = sd_bus_reply_method_return(message, "ai", 0);
  for (const auto& [id, event] : events) handle_event(impl_of(userdata), id, event);
  return r;
}

// The menu is always current (every model rebuilds it), so no entry needs an
// update before it is shown.
int on_about_to_show(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  // Returning false tells the host that no update is needed.
  return sd_bus_reply_method_return(message, "b", 0);
}

int on_about_to_show_group(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  // Two empty arrays: no ids need an update and no ids were unknown.
  return sd_bus_reply_method_return(message, "aiai", 0, 0);
}

// Fixed values; any name not matched, which by the vtable can only be IconThemePath, gets an empty
// string array.
int get_menu_property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                      const char* property, sd_bus_message* reply, void* /*userdata*/,
                      sd_bus_error* /*error*/) {
  const std::string name = property;
  // The protocol version advertised is 3.
  if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// Properties marked CONST never change for this object. The UNPRIVILEGED flag lets callers without
// extra privileges invoke the methods.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", on_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Returns the same static table on every call, valid for the program's lifetime.
const sd_bus_vtable* dbusmenu_vtable() {
  return kVtable;
}

}  // namespace kivo::dbus
