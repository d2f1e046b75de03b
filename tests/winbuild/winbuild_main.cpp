// Links the Windows-only sources into one program, so that the cross build proves they compile
// and link against the Win32 libraries. Running it shows the tray until Quit is chosen.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "app/tray.h"
#include "winutil/winutil.h"

int main(int argc, char** argv) {
  using namespace larkspan;
  std::printf("language: %s\n", winutil::UILanguage().c_str());
  std::printf("registered: %s\n", winutil::RegisteredCommand().c_str());
  if (argc > 1 && std::string(argv[1]) == "register") (void)winutil::RegisterProtocol(argv[0]);
  if (argc > 1 && std::string(argv[1]) == "pick") {
    auto p = winutil::PickFolder("C:\\", "Pick a folder");
    std::printf("picked: %d %s\n", p.chosen, p.folder.c_str());
  }
  if (argc > 1 && std::string(argv[1]) == "tray") {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread worker([&io] { io.run(); });
    app::TrayOptions opts;
    opts.pageUrl = "http://127.0.0.1:1/";
    opts.openText = "Open";
    opts.quitText = "Quit";
    opts.executor = io.get_executor();
    opts.exitAction = [] { std::printf("exit action\n"); };
    bool ran = app::runTray(opts);
    work.reset();
    io.stop();
    worker.join();
    std::printf("tray ran: %d\n", ran);
  }
  winutil::MessageBox("Larkspan", "cross build check");
  return 0;
}
