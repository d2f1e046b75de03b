#include "app/tray.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace larkspan::app {

namespace {
// Clicks queue up here while the menu task is busy; more than this many pending are dropped.
constexpr size_t kMaxPendingEvents = 64;
}  // namespace

TrayMenu::TrayMenu(asio::any_io_executor ex, std::function<void()> open, std::function<void()> endTray)
    : strand_(asio::make_strand(ex)),
      events_(strand_, kMaxPendingEvents),
      open_(std::move(open)),
      endTray_(std::move(endTray)) {}

std::shared_ptr<TrayMenu> TrayMenu::Start(asio::any_io_executor ex, std::function<Task<void>()> waitEnd,
                                          std::function<void()> open, std::function<void()> endTray) {
  auto self = std::make_shared<TrayMenu>(ex, std::move(open), std::move(endTray));
  // The watcher and the menu task share the strand, so the cancellation below never races the
  // watcher.
  asio::post(self->strand_, [self, waitEnd = std::move(waitEnd)] {
    if (waitEnd) {
      asio::co_spawn(
          self->strand_,
          [self, waitEnd]() -> Task<void> {
            co_await waitEnd();
            self->Post(TrayEvent::End);
          },
          asio::bind_cancellation_slot(self->stopWatch_.slot(), [](std::exception_ptr) {}));
    }
    asio::co_spawn(self->strand_, run(self), [](std::exception_ptr) {});
  });
  return self;
}

void TrayMenu::Post(TrayEvent ev) { events_.try_send(boost::system::error_code{}, ev); }

Task<void> TrayMenu::run(std::shared_ptr<TrayMenu> self) {
  for (;;) {
    auto [ec, ev] = co_await self->events_.async_receive(kUseTuple);
    if (ec || ev != TrayEvent::Open) break;
    self->open_();
  }
  self->events_.close();
  self->stopWatch_.emit(asio::cancellation_type::all);
  self->endTray_();
}

}  // namespace larkspan::app
