#pragma once
// Percent-decoding of URL parts. Both forms refuse a '%' that is not followed by two hex digits
// (nullopt) rather than pass it through.
#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

// Decodes %XX escapes; '+' stays a plus (paths, hosts, fragments).
std::optional<std::string> PercentDecode(std::string_view s);

// Decodes a query component: %XX escapes, and '+' is a space.
std::optional<std::string> PercentDecodeQuery(std::string_view s);

}  // namespace larkspan
