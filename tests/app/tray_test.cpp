// The tray's menu task: every way of ending the tray ends it once; Open opens every time.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/tray.h"
#include "util/embedded.h"
#include "util/notifier.h"
#ifdef __linux__
#include "app/tray_item_linux.h"
#endif

namespace larkspan::app {
namespace {

using namespace std::chrono_literals;

// Runs io on a worker thread and counts Open and end callbacks; the promise is fulfilled on the
// first end only, so waitEnded can block with a timeout while any extra end still shows in ended.
struct Harness {
  asio::io_context io;
  // The work guard keeps io.run from returning while nothing is queued yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread worker{[this] { io.run(); }};
  std::atomic<int> opened{0};
  std::atomic<int> ended{0};
  std::promise<void> endedOnce;

  ~Harness() {
    // The guard is dropped and io stopped before join, or run would never return.
    work.reset();
    io.stop();
    worker.join();
  }
  std::shared_ptr<TrayMenu> start(std::function<Task<void>()> waitEnd) {
    return TrayMenu::Start(
        io.get_executor(), std::move(waitEnd), [this] { ++opened; },
        [this] {
          // set_value is called only for the first end because a second call on the promise would
          // throw.
          if (ended++ == 0) endedOnce.set_value();
        });
  }
  bool waitEnded() { return endedOnce.get_future().wait_for(5s) == std::future_status::ready; }
};

// A waitEnd that never completes, so only menu events can end the tray.
Task<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TrayMenu, OpenOpensEachTimeAndQuitEndsOnce) {
  Harness h;
  auto menu = h.start(never);
  for (int i = 0; i < 5; ++i) menu->Post(TrayEvent::Open);
  menu->Post(TrayEvent::Quit);
  menu->Post(TrayEvent::Quit);
  menu->Post(TrayEvent::Open);  // after the end: dropped
  ASSERT_TRUE(h.waitEnded());
  // A short pause lets any late Open or Quit run before the counts are read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.opened, 5);
  EXPECT_EQ(h.ended, 1);
}

TEST(TrayMenu, AnEndRequestFromOutsideEndsTheTrayOnce) {
  Harness h;
  asio::steady_timer fired(h.io, Clock::time_point::max());
  auto menu = h.start([&]() -> Task<void> {
    co_await fired.async_wait(kUseTuple);  // stands in for the quit signal or the interrupt
  });
  menu->Post(TrayEvent::Open);
  asio::post(h.io, [&] { fired.cancel(); });
  ASSERT_TRUE(h.waitEnded());
  // A Quit after the tray has ended must not call the end callback again.
  menu->Post(TrayEvent::Quit);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.ended, 1);
}

TEST(TrayMenu, QuitAndAnEndRequestTogetherEndOnce) {
  // The zero-length timer and Quit race to end the tray; twenty rounds give the race room to go
  // either way, and each round must still end exactly once.
  for (int round = 0; round < 20; ++round) {
    Harness h;
    auto menu = h.start([&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
      co_await t.async_wait(kUseTuple);
    });
    menu->Post(TrayEvent::Quit);
    ASSERT_TRUE(h.waitEnded());
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.ended, 1);
  }
}

#ifdef __linux__
TEST(TrayPixmap, DecodesTheEmbeddedIconAndRejectsBrokenImages) {
  auto png = embedded::Find(embedded::web(), "icon.png");
  ASSERT_TRUE(png.has_value());
  auto icon = DecodeTrayPixmap(*png);
  ASSERT_TRUE(icon.has_value()) << icon.error().Message();
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);
  // Four bytes per pixel for a 64 by 64 icon.
  EXPECT_EQ(icon->argb.size(), 64u * 64u * 4u);
  // Empty input, text that is no image, and the icon cut in half must all fail.
  for (std::string_view broken : {std::string_view(), std::string_view("not a picture"), png->substr(0, png->size() / 2)}) {
    EXPECT_FALSE(DecodeTrayPixmap(broken).has_value()) << broken.size();
  }
}
#endif

}  // namespace
}  // namespace larkspan::app
