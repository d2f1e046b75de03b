// Linux versions of the shell services: the freedesktop tools (xdg-open, xdg-mime, zenity or
// kdialog) stand in for the Windows shell. Helper programs are started with an argument vector,
// never through a shell, so no text from outside is ever parsed as a command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "winutil/shell_text.h"
#include "winutil/winutil.h"

// The environment is passed to every helper started below, so they see this process's PATH,
// display and XDG variables.
extern char** environ;

namespace larkspan::winutil {

namespace fs = std::filesystem;

namespace {

// What runCapture gathers from a finished helper: its exit status and everything it wrote to
// standard output.
struct ProcessOutput {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;
};

// posix_spawnp returns its error number instead of setting errno, so both that result and errno
// after pipe2 come through the `err` argument.
Error spawnError(const std::string& prog, int err) {
  return Error::New("start " + prog + ": " + std::strerror(err));
}

// The pointers point into the strings of `argv`, so those strings must stay alive and unchanged
// until the spawn call has returned. The trailing null marks the end, as posix_spawnp requires.
std::vector<char*> argvOf(std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// A wait interrupted by a signal is retried. Any other wait failure, and a child ended by a
// signal, both give -1; otherwise the result is the child's exit status.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv (looked up on PATH) to its end and collects its standard output; standard input and
// error are /dev/null.
Result<ProcessOutput> runCapture(std::vector<std::string> argv) {
  // O_CLOEXEC keeps both pipe ends out of every started program. The only exception is the copy
  // that adddup2 puts on descriptor 1, because dup2 clears close-on-exec on the copy.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(spawnError(argv[0], errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto args = argvOf(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end at once, so the child is the only writer left and read reports
  // end of file when it exits. With the parent's copy still open, the loop below would never end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail(spawnError(argv[0], rc));
  }
  ProcessOutput res;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  // The pipe is drained before waiting, so a child that writes more than the pipe holds cannot
  // block while this side waits for it.
  res.exitCode = waitExit(pid);
  return res;
}

// Starts argv without waiting for it; a small thread reaps it when it ends.
Status spawnDetached(std::vector<std::string> argv) {
  // All three standard streams go to /dev/null, so the helper never writes into this program's
  // terminal or reads its input.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto args = argvOf(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(spawnError(argv[0], rc));
  // The thread only collects the exit so the child does not linger as a zombie. The returned
  // Status says only whether the start succeeded.
  std::thread([pid] { waitExit(pid); }).detach();
  return {};
}

// An unset variable and one set to the empty text both give "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The user's applications folder of the XDG base-directory rules.
Result<fs::path> applicationsDir() {
  std::string dataHome = env("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when it is absolute; otherwise the HOME fallback applies, e.g.
  // HOME=/home/u gives /home/u/.local/share/applications.
  if (!dataHome.empty() && fs::path(dataHome).is_absolute()) return fs::path(dataHome) / "applications";
  std::string home = env("HOME");
  if (home.empty()) return Fail("no home folder (HOME is not set)");
  return fs::path(home) / ".local" / "share" / "applications";
}

// The data is written to "<path>.tmp" and then renamed over `path`. A reader therefore finds
// either the old file or the complete new one, never a half-written entry.
Status writeWhole(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return Fail("write " + tmp.string() + ": " + std::strerror(errno));
    f << data;
    f.close();
    // The check after close catches write errors that only show when the buffered data is flushed.
    if (!f) return Fail("write " + tmp.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    // The temporary file is removed so a failed rename leaves nothing behind.
    fs::remove(tmp, ec);
    return Fail("rename " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace

std::string UILanguage() {
  // LC_ALL wins over LC_MESSAGES, which wins over LANG. The first non-empty one decides even when
  // it is "C", which yields "" without looking further. Example: with only LANG=sv_FI.UTF-8 set,
  // the result is "sv".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(var);
    if (!v.empty()) return LanguageFromPosixLocale(v);
  }
  return "";
}

Status shellOpen(const std::string& target) {
  // A zero character would end the C string in the argument vector and shorten the target
  // unnoticed, so such a target is refused.
  if (target.find('\0') != std::string::npos) return Fail("open: target contains a zero character");
  return spawnDetached({"xdg-open", target});
}

PickedFolder PickFolder(const std::string& initialFolder, const std::string& description) {
  std::string start = initialFolder;
  // For example, "/home/u" becomes "/home/u/".
  if (!start.empty() && start.back() != '/') start += '/';  // zenity opens inside a folder given with '/'
  // zenity is tried first; kdialog runs only when zenity cannot be started. kdialog gets "." when
  // no start folder is given.
  const std::vector<std::vector<std::string>> pickers = {
      {"zenity", "--file-selection", "--directory", "--title=" + description, "--filename=" + start},
      {"kdialog", "--getexistingdirectory", initialFolder.empty() ? "." : initialFolder, "--title", description},
  };
  for (const auto& argv : pickers) {
    auto r = runCapture(argv);
    // runCapture fails only when the pipe or the start fails, not when the program exits with an
    // error.
    if (!r) continue;  // not installed: try the next one
    // A non-zero exit means the dialog was cancelled or failed, and the other picker is not tried
    // then.
    if (r->exitCode != 0) return {};
    // The picker ends its output with a line end, which TrimSpace removes together with any other
    // white space at either end.
    std::string folder = TrimSpace(r->out);
    if (folder.empty()) return {};
    return {folder, true};
  }
  return {};
}

Status RegisterProtocol(const std::string& exePath) {
  auto dir = applicationsDir();
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Fail("create " + dir->string() + ": " + ec.message());
  TRY(writeWhole(*dir / kDesktopFileName, DesktopEntry(exePath)));
  // This makes the written desktop file the user's default for the scheme's MIME type; a non-zero
  // exit counts as failure.
  auto r = runCapture({"xdg-mime", "default", std::string(kDesktopFileName), std::string(kSchemeMime)});
  if (!r) return Fail(r.error());
  if (r->exitCode != 0) return Fail("xdg-mime default: exit status " + std::to_string(r->exitCode));
  // Refreshes the desktop's handler cache where the tool exists; the default above already works.
  (void)runCapture({"update-desktop-database", "-q", dir->string()});
  return {};
}

std::string RegisteredCommand() {
  auto q = runCapture({"xdg-mime", "query", "default", std::string(kSchemeMime)});
  // The result is non-empty only when xdg-mime names this program's own desktop file; another
  // handler, or none, gives "".
  if (!q || q->exitCode != 0 || TrimSpace(q->out) != kDesktopFileName) return "";
  auto dir = applicationsDir();
  if (!dir) return "";
  std::ifstream f(*dir / kDesktopFileName, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  auto argv = SplitDesktopExec(DesktopEntryValue(ss.str(), "Exec"));
  // The Exec value must split into exactly the program and "%u". The program is then put into the
  // Windows-style command form, so the result can be compared with ProtocolCommand of a path.
  if (argv.size() != 2 || argv[1] != "%u") return "";
  return ProtocolCommand(argv[0]);
}

std::string ExecutablePath() {
  std::error_code ec;
  // /proc/self/exe is a link to the running program's file; a failed read gives "".
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

void MessageBox(const std::string& title, const std::string& text) {
  // There is no dialog here: the title and text go to standard error as one line.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace larkspan::winutil
