#pragma once
// Text helpers shared by the stream protocols and the pairing links.
#include <string>
#include <string_view>

namespace larkspan::node {

// Removes Unicode white space at both ends: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the space, line and paragraph separators. Bytes that are not
// valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 form of code point cp.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length; an
// invalid or truncated sequence gives U+FFFD with length 1.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s);

}  // namespace larkspan::node
