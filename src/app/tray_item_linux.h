#pragma once
// The two D-Bus objects behind the Linux tray icon: the StatusNotifierItem at
// "/StatusNotifierItem" (icon, title, tooltip, the primary click) and its menu at "/MenuBar"
// (com.canonical.dbusmenu: Open, a separator, Quit). Both are served on the bus thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.h"
#include "util/result.h"

struct sd_bus;

namespace larkspan::app {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// Menu item ids as the menu reports them in GetLayout and expects them back in Event.
inline constexpr int32_t kTrayMenuRoot = 0;
inline constexpr int32_t kTrayMenuOpen = 1;
inline constexpr int32_t kTrayMenuSeparator = 2;
inline constexpr int32_t kTrayMenuQuit = 3;

// An icon image as StatusNotifierItem carries it: ARGB32, one pixel after another, each as the
// bytes A, R, G, B (network byte order).
struct TrayPixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;
};

// Decodes a PNG image into a pixmap.
Result<TrayPixmap> DecodeTrayPixmap(std::string_view png);

struct TrayItem {
  std::string title;  // the title and the tooltip
  std::string openText;
  std::string quitText;
  std::vector<TrayPixmap> icon;  // empty: the host shows its generic icon
  std::function<void()> onActivate;
  std::function<void(TrayEvent)> onMenu;  // Open or Quit clicked

  // Adds both objects to the bus (the caller keeps this alive while the bus is open); a negative
  // errno on failure.
  int Export(sd_bus* bus);
};

}  // namespace larkspan::app
