#pragma once
// Result<T> is a value or an Error; Status is success or an Error.
#include <expected>

#include "util/error.h"

namespace larkspan {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error::New(std::move(message))); }

}  // namespace larkspan

#define LARKSPAN_CONCAT_INNER(a, b) a##b
#define LARKSPAN_CONCAT(a, b) LARKSPAN_CONCAT_INNER(a, b)

// In a function returning Result/Status: evaluate expr; on error return it, else bind the value.
//   TRY_ASSIGN(auto conn, Dial(addr));
#define TRY_ASSIGN(decl, expr)                                                      \
  auto LARKSPAN_CONCAT(try_r_, __LINE__) = (expr);                                  \
  if (!LARKSPAN_CONCAT(try_r_, __LINE__))                                           \
    return ::larkspan::Fail(std::move(LARKSPAN_CONCAT(try_r_, __LINE__)).error());  \
  decl = std::move(*LARKSPAN_CONCAT(try_r_, __LINE__))

#define TRY(expr)                                                                  \
  do {                                                                             \
    auto try_r_ = (expr);                                                          \
    if (!try_r_) return ::larkspan::Fail(std::move(try_r_).error());               \
  } while (0)

// The same inside coroutines: the expression is usually `co_await something()`.
#define CO_TRY_ASSIGN(decl, expr)                                                    \
  auto LARKSPAN_CONCAT(co_try_r_, __LINE__) = (expr);                                \
  if (!LARKSPAN_CONCAT(co_try_r_, __LINE__))                                         \
    co_return ::larkspan::Fail(std::move(LARKSPAN_CONCAT(co_try_r_, __LINE__)).error()); \
  decl = std::move(*LARKSPAN_CONCAT(co_try_r_, __LINE__))

#define CO_TRY(expr)                                                               \
  do {                                                                             \
    auto co_try_r_ = (expr);                                                       \
    if (!co_try_r_) co_return ::larkspan::Fail(std::move(co_try_r_).error());      \
  } while (0)
