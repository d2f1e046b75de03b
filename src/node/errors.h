#pragma once
// The node's errors that callers recognise by identity, also through wrapping (the HTTP layer
// maps them to the user texts "err.connect", "err.self" and "err.empty").
#include "util/error.h"

namespace larkspan::node {

inline const Error kErrConnectFailed = Error::New("connect failed");
inline const Error kErrSelfSend = Error::New("cannot send to myself");
inline const Error kErrEmptyMessage = Error::New("empty message");

}  // namespace larkspan::node
