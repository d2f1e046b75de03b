// The Windows notification-area icon: a hidden window receives the icon's messages on the first
// thread; the menu's choices go to the shared menu task, which ends the tray through the window.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#undef MessageBox

#include <atomic>
#include <iterator>
#include <string>

#include "app/tray.h"
#include "winutil/winutil.h"

namespace larkspan::app {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kEndMessage = WM_APP + 2;   // the menu task asks the tray to end
constexpr UINT kMenuOpen = 1;
constexpr UINT kMenuQuit = 2;
constexpr int kAppIconResource = 1;  // IDI_APP in res/larkspan.rc
constexpr wchar_t kWindowClass[] = L"LarkspanTrayWindow";

std::wstring wide(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct Tray {
  TrayOptions opts;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  UINT taskbarCreated = 0;  // Explorer restarted: the icon has to be added again
  std::shared_ptr<TrayMenu> menu;
  std::atomic<bool> ending{false};

  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  bool addIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon;
    std::wstring tip = wide(opts.tooltip);
    lstrcpynW(nid.szTip, tip.c_str(), static_cast<int>(std::size(nid.szTip)));
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    return true;
  }

  void removeIcon() {
    NOTIFYICONDATAW nid = iconData();
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void showMenu(int x, int y) {
    HMENU m = CreatePopupMenu();
    if (m == nullptr) return;
    std::wstring open = wide(opts.openText), quit = wide(opts.quitText);
    AppendMenuW(m, MF_STRING, kMenuOpen, open.c_str());
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, kMenuQuit, quit.c_str());
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    UINT cmd = static_cast<UINT>(
        TrackPopupMenuEx(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(m);
    if (cmd == kMenuOpen) menu->Post(TrayEvent::Open);
    if (cmd == kMenuQuit) menu->Post(TrayEvent::Quit);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kIconMessage) {
      switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          opts.open(opts.pageUrl);
          break;
        case WM_CONTEXTMENU:
          showMenu(anchorX(wp), anchorY(wp));
          break;
      }
      return 0;
    }
    if (msg == kEndMessage) {
      removeIcon();
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    if (taskbarCreated != 0 && msg == taskbarCreated) {
      addIcon();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // With NOTIFYICON_VERSION_4 the anchor point of the menu comes in wParam.
  static int anchorX(WPARAM wp) { return static_cast<int>(static_cast<short>(LOWORD(wp))); }
  static int anchorY(WPARAM wp) { return static_cast<int>(static_cast<short>(HIWORD(wp))); }
};

LRESULT CALLBACK trayWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tray == nullptr || tray->hwnd == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return tray->handle(msg, wp, lp);
}

HICON loadTrayIcon(HINSTANCE inst) {
  auto icon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                            LR_DEFAULTCOLOR));
  // A program built without the resource script still shows an icon.
  if (icon == nullptr) icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  return icon;
}

}  // namespace

bool runTray(TrayOptions opts) {
  if (!opts.open) opts.open = [](const std::string& url) { (void)winutil::shellOpen(url); };
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayWndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  Tray tray;
  tray.opts = std::move(opts);
  tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window that is never shown: unlike a message-only window it hears TaskbarCreated.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Larkspan", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, &tray);
  if (hwnd == nullptr) return false;
  tray.icon = loadTrayIcon(inst);
  tray.hwnd = hwnd;
  if (!tray.addIcon()) {
    tray.hwnd = nullptr;
    DestroyWindow(hwnd);
    return false;
  }

  // Ready: the menu task runs from here on and is the only one that ends the tray.
  auto open = [&tray] { tray.opts.open(tray.opts.pageUrl); };
  tray.menu = TrayMenu::Start(tray.opts.executor, tray.opts.waitEnd, open, [&tray, hwnd] {
    if (!tray.ending.exchange(true)) PostMessageW(hwnd, kEndMessage, 0, 0);
  });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (tray.icon != nullptr) DestroyIcon(tray.icon);
  if (tray.opts.exitAction) tray.opts.exitAction();
  return true;
}

}  // namespace larkspan::app
