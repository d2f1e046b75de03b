#include "app/user_err.h"

#include <array>
#include <stdexcept>

#include "node/errors.h"

namespace larkspan::app {

namespace {

struct CodeMark {
  std::string_view code;
  Error mark;
};

// One distinct error per code; a userErr wraps the one of its code, so the code survives any
// further wrapping and is found by identity.
const std::array<CodeMark, 11>& marks() {
  static const std::array<CodeMark, 11> kMarks{{
      {"err.offline", Error::New("err.offline")},
      {"err.badpair", Error::New("err.badpair")},
      {"err.ownpair", Error::New("err.ownpair")},
      {"err.nohost", Error::New("err.nohost")},
      {"err.sharingoff", Error::New("err.sharingoff")},
      {"err.nofile", Error::New("err.nofile")},
      {"err.connect", Error::New("err.connect")},
      {"err.send", Error::New("err.send")},
      {"err.self", Error::New("err.self")},
      {"err.empty", Error::New("err.empty")},
      {"err.unknown", Error::New("err.unknown")},
  }};
  return kMarks;
}

// True when e itself (not something it wraps) is target.
bool isItself(const Error& e, const Error& target) {
  const Error* inner = e.Unwrap();
  return e.Is(target) && !(inner != nullptr && inner->Is(target));
}

}  // namespace

Error userErr(std::string_view code, std::string detail) {
  for (const auto& m : marks())
    if (m.code == code) return Error::Wrapping(m.mark, std::move(detail));
  throw std::invalid_argument("userErr: unknown code " + std::string(code));
}

std::string errCode(const Error& err) {
  // The outermost userErr wins.
  for (const Error* e = &err; e != nullptr; e = e->Unwrap())
    for (const auto& m : marks())
      if (isItself(*e, m.mark)) return std::string(m.code);
  if (err.Is(node::kErrConnectFailed)) return "err.connect";
  if (err.Is(node::kErrSelfSend)) return "err.self";
  if (err.Is(node::kErrEmptyMessage)) return "err.empty";
  return "err.send";
}

}  // namespace larkspan::app
