// The org.kde.StatusNotifierItem object: the item's properties, and the
// clicks a host forwards.
#include <cstring>
#include <string>

#include "status_item_impl.hpp"

namespace kivo::dbus {
namespace {

// The userdata is the Impl registered in export_objects, shared with the menu object.
DbusStatusItem::Impl& impl_of(void* userdata) {
  return *static_cast<DbusStatusItem::Impl*>(userdata);
}

int append_string(sd_bus_message* reply, const std::string& text) {
  return sd_bus_message_append(reply, "s", text.c_str());
}

// One getter serves every property, chosen by name. Title and ToolTip read the strings stored by
// show_button, and Id comes from the options. Names not matched here fall through to the empty
// string at the end.
int get_property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                 const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error* /*error*/) {
  DbusStatusItem::Impl& impl = impl_of(userdata);
  const std::string name = property;
  if (name == "Category") return append_string(reply, "ApplicationStatus");
  if (name == "Id") return append_string(reply, impl.options.id);
  if (name == "Title") return append_string(reply, impl.title);
  if (name == "Status") return append_string(reply, "Active");
  if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
  // The item reports itself as a menu, and Menu points hosts at the dbusmenu object exported at
  // kMenuPath.
  if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (name == "IconPixmap") return append_product_icon(reply);
  if (name == "ToolTip") {
    // (icon name, icon pixmaps, title, text): the tool tip is the title.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // The tool tip has no icon name and no pixmaps; its title text is the stored tooltip and its
    // body is empty.
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", impl.tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    // Both pixmap lists are empty arrays, never absent.
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }
  // IconName, OverlayIconName, AttentionIconName, AttentionMovieName,
  // IconThemePath: none; the picture is sent as pixmaps.
  return append_string(reply, "");
}

// Activate: a primary click where the host does not show the menu itself.
int on_activate(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  // The activated callback is optional. The reply goes out only after the callback returns, unlike
  // the menu's Event, which replies first.
  DbusStatusItem::Impl& impl = impl_of(userdata);
  if (impl.events.activated) impl.events.activated();
  return sd_bus_reply_method_return(message, "");
}

// ContextMenu, SecondaryActivate and Scroll have nothing to do: the menu is
// exported for the host to show.
int on_ignored(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  // Each of these still gets an empty reply, so callers do not wait on a timeout.
  return sd_bus_reply_method_return(message, "");
}

// Title, ToolTip and the icon properties are not CONST, so hosts read them again after signals
// such as NewTitle and NewToolTip. Activate is the only method that does any work.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_property, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", get_property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Returns the same static table on every call, valid for the program's lifetime.
const sd_bus_vtable* status_notifier_item_vtable() {
  return kVtable;
}

}  // namespace kivo::dbus
