#pragma once
// Errors are values. An Error carries a message and may wrap a cause; distinct errors
// (sentinels) are recognised by identity through any amount of wrapping with Is().
#include <memory>
#include <string>

namespace larkspan {

class Error {
 public:
  // A new, distinct error value. Copies of it compare equal by identity.
  static Error New(std::string message);
  // "context: cause" that stays recognisable as cause.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with the given full message that stays recognisable as `wrapped`
  // (the "%w: %v" and "%w: start node: %v" forms).
  static Error Wrapping(const Error& wrapped, std::string message);

  const std::string& Message() const;
  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;
  // The wrapped error, or nullptr.
  const Error* Unwrap() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  std::shared_ptr<const Error> cause;
};

inline Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

inline Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), std::make_shared<const Error>(cause)}));
}

inline Error Error::Wrapping(const Error& wrapped, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::make_shared<const Error>(wrapped)}));
}

inline const std::string& Error::Message() const {
  static const std::string kEmpty = "unknown error";
  return rep_ ? rep_->message : kEmpty;
}

inline const Error* Error::Unwrap() const { return rep_ && rep_->cause ? rep_->cause.get() : nullptr; }

inline bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap())
    if (e->rep_ == target.rep_) return true;
  return false;
}

}  // namespace larkspan
