// Windows versions of the shell services. Every text crosses into Windows as UTF-16.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
// windows.h turns MessageBox into MessageBoxW, which would rename our own operation.
#undef MessageBox

#include <string>
#include <vector>

#include "winutil/shell_text.h"
#include "winutil/winutil.h"

namespace larkspan::winutil {

namespace {

// These are per-user keys under HKEY_CURRENT_USER. The scheme key names the scheme, DefaultIcon
// holds its icon, and shell\open\command holds the command the shell runs for a link.
constexpr wchar_t kSchemeKey[] = L"Software\\Classes\\larkspan";
constexpr wchar_t kIconKey[] = L"Software\\Classes\\larkspan\\DefaultIcon";
constexpr wchar_t kCommandKey[] = L"Software\\Classes\\larkspan\\shell\\open\\command";
// The buffer size in wide characters, including the terminating zero.
constexpr int kLocaleNameMaxLength = 85;  // LOCALE_NAME_MAX_LENGTH

// Two passes are made: the first measures the UTF-8 length and the second converts into a string
// of exactly that size. Empty input and a failed measurement both give "".
std::string fromWide(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// FormatMessageW allocates the text itself, and it is freed with LocalFree. The system text ends
// in a line end, which is trimmed. A code without a system text falls back to "Windows error
// <code>".
Error windowsError(const std::string& what, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf != nullptr) msg = TrimSpace(fromWide(std::wstring(buf, n)));
  if (buf != nullptr) LocalFree(buf);
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  return Error::New(what + ": " + msg);
}

// UTF-8 to UTF-16. A zero character cannot cross into Windows (it would cut the text short).
Result<std::wstring> toWide(const std::string& s) {
  if (s.find('\0') != std::string::npos) return Fail("text contains a zero character");
  // The empty case returns early because the converter's result of 0 also means failure.
  if (s.empty()) return std::wstring();
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail the conversion instead of being replaced
  // silently.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return Fail(windowsError("convert text", GetLastError()));
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// REG_SZ data is sized in bytes, including the terminating zero: "ab" gives (2 + 1) * 2 = 6 bytes.
LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// This opens the key when it exists and creates it otherwise. It writes under HKEY_CURRENT_USER,
// so no administrator rights are needed.
LSTATUS createKey(const wchar_t* path, HKEY* key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                         nullptr);
}

// Closes the handle when the holder leaves scope. It skips INVALID_HANDLE_VALUE, which CreateFileW
// returns on failure, as well as null.
struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string UILanguage() {
  // Only from the system folder, so a planted kernel32.dll next to the program is never loaded.
  HMODULE k32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (k32 == nullptr) return "";
  using GetLocaleFn = int(WINAPI*)(LPWSTR, int);
  // The function is looked up at run time, so a kernel32 without it gives "" instead of a failed
  // start.
  auto fn = reinterpret_cast<GetLocaleFn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetUserDefaultLocaleName")));
  std::string lang;
  if (fn != nullptr) {
    wchar_t buf[kLocaleNameMaxLength] = {};
    // A non-zero result is the length including the terminator. The buffer starts zeroed, so
    // wstring(buf) stops at that terminator.
    if (fn(buf, kLocaleNameMaxLength) != 0) lang = LanguageFromLocaleName(fromWide(std::wstring(buf)));
  }
  FreeLibrary(k32);
  return lang;
}

Status shellOpen(const std::string& target) {
  auto wtarget = toWide(target);
  if (!wtarget) return Fail(Error::Wrap(wtarget.error(), "open"));
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wtarget->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success with a value above 32; values of 32 and below are errors.
  if (r <= 32) return Fail(windowsError("open " + target, GetLastError()));
  return {};
}

PickedFolder PickFolder(const std::string& initialFolder, const std::string& description) {
  // -STA is needed because the Windows Forms dialog runs on a single-threaded apartment.
  // -NoProfile skips the user's profile scripts. The whole script is passed as one -Command
  // argument, quoted by WindowsCommandLine.
  std::string cmd = WindowsCommandLine(
      {"powershell.exe", "-NoProfile", "-STA", "-NonInteractive", "-Command", PickerScript(initialFolder, description)});
  auto wcmd = toWide(cmd);
  // Every failure from here on returns an empty PickedFolder, so callers see it as a cancel.
  if (!wcmd) return {};

  // Inheritable, so the child receives the pipe's write end and NUL as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleCloser readEnd, writeEnd, nul;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return {};
  // The read end stays in this process only; only the write end and NUL pass to the child.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  // If CreateFileW fails, nul.h holds INVALID_HANDLE_VALUE, which HandleCloser skips.
  nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                      0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // STARTF_USESTDHANDLES makes the hStd fields take effect. SW_HIDE and CREATE_NO_WINDOW keep the
  // console hidden while the dialog itself still shows.
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h;
  si.hStdOutput = writeEnd.h;
  si.hStdError = nul.h;
  PROCESS_INFORMATION pi{};
  std::wstring line = *wcmd;  // CreateProcessW may write into the command line
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return {};
  // From here on these holders close the process and thread handles on every return.
  HandleCloser process{pi.hProcess}, thread{pi.hThread};
  CloseHandle(writeEnd.h);  // so the read below ends when the child does
  // Cleared so that HandleCloser does not close the same handle a second time.
  writeEnd.h = nullptr;

  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  // The wait comes after draining the pipe, so a child that fills the pipe cannot block while this
  // side waits.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  // `code` starts at 1, so a failing GetExitCodeProcess counts as a cancel, just like a non-zero
  // exit of the script.
  if (!GetExitCodeProcess(pi.hProcess, &code) || code != 0) return {};
  std::string folder = TrimSpace(out);
  if (folder.empty()) return {};
  return {folder, true};
}

Status RegisterProtocol(const std::string& exePath) {
  // Only a failed command conversion stops registration; if the icon text fails, the DefaultIcon
  // key is skipped.
  auto wcommand = toWide(ProtocolCommand(exePath));
  auto wicon = toWide(ProtocolIconText(exePath));
  if (!wcommand) return Fail(Error::Wrap(wcommand.error(), "register link scheme"));

  HKEY key = nullptr;
  LSTATUS rc = createKey(kSchemeKey, &key);
  if (rc != ERROR_SUCCESS) return Fail(windowsError("create registry key", static_cast<DWORD>(rc)));
  // The default value describes the scheme, and the empty "URL Protocol" value is what marks the
  // key as a URL scheme to the shell.
  setString(key, nullptr, L"URL:Larkspan pairing link");
  setString(key, L"URL Protocol", L"");
  RegCloseKey(key);

  // The icon is optional: any failure here is passed over and registration goes on.
  if (wicon && createKey(kIconKey, &key) == ERROR_SUCCESS) {
    setString(key, nullptr, *wicon);
    RegCloseKey(key);
  }

  rc = createKey(kCommandKey, &key);
  if (rc != ERROR_SUCCESS) return Fail(windowsError("create registry key", static_cast<DWORD>(rc)));
  // The open command is the only value whose write result decides success.
  rc = setString(key, nullptr, *wcommand);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(windowsError("write open command", static_cast<DWORD>(rc)));
  return {};
}

std::string RegisteredCommand() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kCommandKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  std::string result;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns the data's size in bytes and its type, which
  // must be a string type.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The extra element leaves room for a terminator when the stored data has none.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // `got` comes back in bytes, hence the division to count wide characters.
      std::wstring w(buf.data(), got / sizeof(wchar_t));
      // The stored data may or may not end in zero characters.
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      result = fromWide(w);
    }
  }
  RegCloseKey(key);
  return result;
}

std::string ExecutablePath() {
  // The buffer starts at MAX_PATH wide characters and doubles on each retry.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // When n reaches the buffer size, the path was cut short and the loop retries with a larger
    // buffer.
    if (n < buf.size()) return fromWide(std::wstring(buf.data(), n));
    // The sizes tried are 260, 520, … 16640, then 33280, at which point the loop gives up.
    if (buf.size() >= 32768) return "";  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

void MessageBox(const std::string& title, const std::string& text) {
  auto wtitle = toWide(title);
  auto wtext = toWide(text);
  // If either text cannot be converted, no box is shown.
  if (!wtitle || !wtext) return;
  MessageBoxW(nullptr, wtext->c_str(), wtitle->c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace larkspan::winutil
