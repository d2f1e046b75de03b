/*
 * Publishes the tray icon on D-Bus through sd-bus. Export registers two object vtables with the
 * TrayItem as userdata: one for the status notifier item and one for its dbusmenu. The item's
 * properties are answered from the TrayItem's title and decoded icon pixmaps. Every menu call
 * rebuilds the menu from the TrayItem's texts through menuItems, so the layout and property
 * answers agree. Activation and menu clicks go to the onActivate and onMenu callbacks, and
 * DecodeTrayPixmap turns PNG bytes into the ARGB form the icon property sends.
 */
#include "app/tray_item_linux.h"

#include <png.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace larkspan::app {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Reported by the menu's Version property.
constexpr uint32_t kMenuVersion = 3;
// The layout never changes while the icon exists.
constexpr uint32_t kLayoutRevision = 1;

// A label's underscore marks a mnemonic in dbusmenu; a doubled one stands for itself.
std::string menuLabel(std::string_view text) {
  // Example: "Save_As" becomes "Save__As", so the host shows the underscore instead of underlining
  // the next letter.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

using Props = std::vector<std::pair<std::string, std::string>>;

// Every property of every item is a string, so the layout and the property calls share one form.
std::map<int32_t, Props> menuItems(const TrayItem& t) {
  // Keyed by menu id. The root carries only the submenu marker, and the separator has no label.
  // The map is built fresh on every call from the current texts.
  return {
      {kTrayMenuRoot, {{"children-display", "submenu"}}},
      {kTrayMenuOpen, {{"label", menuLabel(t.openText)}}},
      {kTrayMenuSeparator, {{"type", "separator"}}},
      {kTrayMenuQuit, {{"label", menuLabel(t.quitText)}}},
  };
}

// The root's children in display order. appendLayout walks this array, not the map's key order.
constexpr int32_t kMenuChildren[] = {kTrayMenuOpen, kTrayMenuSeparator, kTrayMenuQuit};

// Each callback's userdata is the TrayItem that Export passed to sd_bus_add_object_vtable.
TrayItem& self(void* userdata) { return *static_cast<TrayItem*>(userdata); }

// --- Writing values into messages. Each returns a negative errno on failure. ---

int appendPixmaps(sd_bus_message* m, const std::vector<TrayPixmap>& pixmaps) {
  // Each writer threads r through every step: after the first failure, the remaining calls are
  // skipped and that negative value is returned, leaving the message half built. Each pixmap is
  // written as width, height, then its bytes.
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& p : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool wanted(const std::vector<std::string>& names, const std::string& name) {
  // An empty name list asks for every property.
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

int appendProps(sd_bus_message* m, const Props& props, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [k, v] : props) {
    if (!wanted(names, k)) continue;
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", k.c_str());
    // Each value is boxed as a string variant, which fits the all-string Props form.
    if (r >= 0) r = sd_bus_message_append(m, "v", "s", v.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// One item as (ia{sv}av), its children nested as variants down to `depth` levels (-1: all).
int appendLayout(sd_bus_message* m, const std::map<int32_t, Props>& items, int32_t id, int32_t depth,
                 const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProps(m, items.at(id), names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children. A depth of 0 stops at the item itself, -1 stays -1 all the way
  // down, and a positive depth drops by one per level. Depth 1 therefore returns the root with its
  // three childless children.
  if (id == kTrayMenuRoot && depth != 0) {
    for (int32_t child : kMenuChildren) {
      // Each child is boxed in a variant, as the av member of the layout signature requires.
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, items, child, depth < 0 ? -1 : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  // sd_bus_message_read_strv allocates the array and each string. They are copied into out and
  // freed here, and a null array leaves out unchanged.
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return r;
}

int readInts(sd_bus_message* m, std::vector<int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  const auto* ints = static_cast<const int32_t*>(data);
  // size is in bytes, so it is divided by the element size: 12 bytes give three ids.
  out.assign(ints, ints + size / sizeof(int32_t));
  return r;
}

// --- The StatusNotifierItem. ---

int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  // One getter serves every item property by name. Each constant answer matches its vtable
  // signature, and any name not tested here falls through to an empty string.
  const TrayItem& t = self(userdata);
  const std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "larkspan");
  if (p == "Title") return sd_bus_message_append(reply, "s", t.title.c_str());
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kTrayMenuPath);
  if (p == "IconPixmap") return appendPixmaps(reply, t.icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return appendPixmaps(reply, {});
  if (p == "ToolTip") {
    // (icon name, icon pixmaps, title, description)
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // The tooltip carries the title, with no icon name, no pixmaps and no description.
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", t.title.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath
  return sd_bus_message_append(reply, "s", "");
}

// The primary click. The x and y arguments are not read, and the reply is sent whether or not
// onActivate is set.
int itemActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  TrayItem& t = self(userdata);
  if (t.onActivate) t.onActivate();
  return sd_bus_reply_method_return(m, "");
}

// The host shows the menu itself from the Menu property; the other gestures mean nothing here.
int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Every item property uses the same getter and is declared as never changing, so no change
// notifications are sent for them.
#define LK_ITEM_PROPERTY(name, sig) \
  SD_BUS_PROPERTY(name, sig, itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST)

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    LK_ITEM_PROPERTY("Category", "s"),
    LK_ITEM_PROPERTY("Id", "s"),
    LK_ITEM_PROPERTY("Title", "s"),
    LK_ITEM_PROPERTY("Status", "s"),
    LK_ITEM_PROPERTY("WindowId", "i"),
    LK_ITEM_PROPERTY("IconName", "s"),
    LK_ITEM_PROPERTY("IconPixmap", "a(iiay)"),
    LK_ITEM_PROPERTY("IconThemePath", "s"),
    LK_ITEM_PROPERTY("OverlayIconName", "s"),
    LK_ITEM_PROPERTY("OverlayIconPixmap", "a(iiay)"),
    LK_ITEM_PROPERTY("AttentionIconName", "s"),
    LK_ITEM_PROPERTY("AttentionIconPixmap", "a(iiay)"),
    LK_ITEM_PROPERTY("AttentionMovieName", "s"),
    LK_ITEM_PROPERTY("ToolTip", "(sa(iiay)ss)"),
    LK_ITEM_PROPERTY("ItemIsMenu", "b"),
    LK_ITEM_PROPERTY("Menu", "o"),
    SD_BUS_METHOD("Activate", "ii", "", itemActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

#undef LK_ITEM_PROPERTY

// --- The menu. ---

int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  const std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", kMenuVersion);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  // Passing 0 with "as" appends an empty string array.
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

int noSuchItem(sd_bus_error* err) {
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
}

// Reads the parent id, the depth and the wanted property names, then replies with the fixed
// revision and that item's subtree. An unknown parent gets an InvalidArgs error instead.
int menuGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  int32_t parent = 0, depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  auto items = menuItems(self(userdata));
  if (!items.contains(parent)) return noSuchItem(err);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", kLayoutRevision);
  if (r >= 0) r = appendLayout(reply, items, parent, depth, names);
  // Sending with a null bus uses the bus the request came from. The reply reference is dropped
  // whether or not sending worked.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// An empty id list asks for every item. Ids not in the menu are skipped without error, and items
// come back in id order, not request order.
int menuGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  int r = readInts(m, ids);
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  auto items = menuItems(self(userdata));
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (const auto& [id, props] : items) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = appendProps(reply, props, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menuGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  auto items = menuItems(self(userdata));
  if (!items.contains(id)) return noSuchItem(err);
  // Only properties listed for the item are answered, so asking for "label" on the separator gives
  // a no-such-property error.
  for (const auto& [k, v] : items.at(id))
    if (k == name) return sd_bus_reply_method_return(m, "v", "s", v.c_str());
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

void menuEvent(TrayItem& t, int32_t id, std::string_view eventId) {
  // Only "clicked" events act; any other event id is acknowledged and ignored. A click on the root
  // or the separator also does nothing.
  if (eventId != "clicked" || !t.onMenu) return;
  if (id == kTrayMenuOpen) t.onMenu(TrayEvent::Open);
  if (id == kTrayMenuQuit) t.onMenu(TrayEvent::Quit);
}

int menuEventMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t id = 0;
  const char* eventId = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &eventId);
  if (r < 0) return r;
  menuEvent(self(userdata), id, eventId);
  return sd_bus_reply_method_return(m, "");
}

int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    // r becomes 0 when the array has no more entries, which ends the loop normally.
    if (r <= 0) break;
    int32_t id = 0;
    const char* eventId = nullptr;
    r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r < 0) return r;
    std::string ev = eventId;
    // Each entry's data variant and timestamp are skipped unread.
    r = sd_bus_message_skip(m, "vu");
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    menuEvent(self(userdata), id, ev);
  }
  if (r < 0) return r;
  // Replies with an empty id array, whatever ids the events named.
  return sd_bus_reply_method_return(m, "ai", 0);
}

// The menu never changes before it is shown, so the reply is always false.
int menuAboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

// Replies with two empty id lists.
int menuAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEventMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

Result<TrayPixmap> DecodeTrayPixmap(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0)
    return Fail(std::string("icon: ") + image.message);
  // The output format is chosen after the header has been read and before the pixels are decoded.
  image.format = PNG_FORMAT_ARGB;  // straight alpha, bytes A, R, G, B
  TrayPixmap out;
  out.width = static_cast<int32_t>(image.width);
  out.height = static_cast<int32_t>(image.height);
  // For this format PNG_IMAGE_SIZE is width × height × 4, so a 16×16 icon needs 1024 bytes.
  out.argb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means the rows are packed back to back; there is no background colour and no
  // colormap.
  if (png_image_finish_read(&image, nullptr, out.argb.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail("icon: " + message);
  }
  return out;
}

// The null slot pointers leave both vtables bound to the bus for the bus's lifetime, so this
// TrayItem must outlive the bus connection. The menu is registered only if the item registration
// succeeded.
int TrayItem::Export(sd_bus* bus) {
  int r = sd_bus_add_object_vtable(bus, nullptr, kTrayItemPath, kItemInterface, kItemVtable, this);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kTrayMenuPath, kMenuInterface, kMenuVtable, this);
  return r;
}

}  // namespace larkspan::app
