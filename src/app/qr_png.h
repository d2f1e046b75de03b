#pragma once
// The pairing link as a QR code in a PNG image a phone camera can read.
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkspan::app {

inline constexpr int kQrImageSize = 360;

// Encodes text with error correction M into a size x size PNG, dark modules on white, with the
// standard four-module quiet zone; modules are whole pixels and the code is centred.
Result<std::string> QrPng(std::string_view text, int size = kQrImageSize);

}  // namespace larkspan::app
