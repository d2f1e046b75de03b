#pragma once
// A JSON writer whose bytes match what the program has always written: object members in the
// order the value holds them (ordered_json keeps insertion order, json sorts keys), strings
// with <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD, and either the
// compact form or a two-space indented form with empty lists and objects as "[]" and "{}".
// nlohmann's own dump differs in escapes and layout, hence this writer.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspan::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends s as a JSON string literal (with quotes).
void AppendString(std::string& out, std::string_view s);

// A value that holds JSON text already encoded by this writer, written out as it is. It rides in
// nlohmann's binary slot, which JSON itself never uses; only this writer understands it.
template <class J = OrderedJson>
J Raw(std::string_view encoded) {
  // Copied as bytes of the container's own type: one memcpy instead of a char-by-char loop.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
  return J::binary(typename J::binary_t::container_type(bytes, bytes + encoded.size()));
}

namespace detail {

template <class J>
void encode(std::string& out, const J& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += v.dump(); break;
    case nlohmann::json::value_t::string: AppendString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent.empty() ? ":" : ": ";
        encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary: {
      const auto& raw = v.get_binary();
      out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace detail

// One JSON text without white space between tokens.
template <class J>
std::string Compact(const J& v) {
  std::string out;
  detail::encode(out, v, "", 0);
  return out;
}

// One JSON text, one member or element per line, indented by two spaces per level.
template <class J>
std::string Indented(const J& v) {
  std::string out;
  detail::encode(out, v, "  ", 0);
  return out;
}

}  // namespace larkspan::json
