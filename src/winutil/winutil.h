#pragma once
// Every call into the operating system's shell and desktop, outside networking and HTTP. One
// implementation per platform: winutil_windows.cpp (Win32) and winutil_linux.cpp. Each operation
// is a plain function without state; failures come back as the results documented here.
#include <string>

#ifdef _WIN32
// windows.h renames MessageBox to MessageBoxW. Including it here first and dropping that macro
// keeps the name of our own operation the same in every file, whatever it includes later.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // leaves out winsock.h, which Asio's winsock2.h cannot follow
#endif
#include <windows.h>
#undef MessageBox
#endif

#include "util/result.h"
#include "winutil/shell_text.h"

namespace larkspan::winutil {

// The user's language: the lower-cased part of the locale name before the first hyphen
// ("sv-FI" -> "sv"; on Linux "sv_FI.UTF-8" -> "sv"), or "" when unknown.
std::string UILanguage();

// Opens a web address or a folder with the desktop's default handler.
Status shellOpen(const std::string& target);

struct PickedFolder {
  std::string folder;
  bool chosen = false;
};
// Shows a folder picker and blocks until the user closes it. Every failure looks like a cancel.
PickedFolder PickFolder(const std::string& initialFolder, const std::string& description);

// Registers the "larkspan:" link scheme for the current user so that opening a link starts
// `exePath` with the link as its only argument.
Status RegisterProtocol(const std::string& exePath);

// The registered open command of the scheme, or "" when there is none.
std::string RegisteredCommand();

// The command RegisterProtocol writes for exePath ("\"<exe>\" \"%1\""), declared in
// shell_text.h: ProtocolCommand.

// The running program file's full path, or "" when it cannot be determined.
std::string ExecutablePath();

// Shows a blocking error message (a message box on Windows, standard error elsewhere).
void MessageBox(const std::string& title, const std::string& text);

}  // namespace larkspan::winutil
