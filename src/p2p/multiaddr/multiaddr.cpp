/*
 * Converts multiaddresses between slash-separated text and their binary form, where each component
 * is a uvarint protocol code followed by an optional value, using the kProtocols table for each
 * protocol's code, name, size rule and codec. Parse turns text into bytes and then hands them to
 * FromBytes. As a result, every Multiaddr is decoded and checked by one binary path, and that path
 * fills both bytes_ and components_. ToString and ValueText go the other way through valueToText.
 * Encapsulate and Decapsulate keep bytes_ and components_ in step, and equality and ordering
 * compare bytes_ only.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "p2p/core/varint.h"
#include "p2p/crypto/multibase.h"

namespace larkspan::p2p {

namespace {

// How a protocol's value is written in text and checked in binary.
enum class Codec { None, Ip4, Ip6, Port, Name, PeerId, Certhash };

// One row per supported protocol, tying its wire code and text name to how its value is sized and
// coded.
struct Protocol {
  int code;
  std::string_view name;
  int size;  // value size in bytes; -1 = uvarint length prefix; 0 = no value
  Codec codec;
};

// byName and byCode scan this table in order, so a duplicated name or code would make only the
// first row reachable.
constexpr Protocol kProtocols[] = {
    {4, "ip4", 4, Codec::Ip4},
    {6, "tcp", 2, Codec::Port},
    {41, "ip6", 16, Codec::Ip6},
    {42, "ip6zone", -1, Codec::Name},
    {53, "dns", -1, Codec::Name},
    {54, "dns4", -1, Codec::Name},
    {55, "dns6", -1, Codec::Name},
    {56, "dnsaddr", -1, Codec::Name},
    {273, "udp", 2, Codec::Port},
    {280, "webrtc-direct", 0, Codec::None},
    {281, "webrtc", 0, Codec::None},
    {290, "p2p-circuit", 0, Codec::None},
    {421, "p2p", -1, Codec::PeerId},
    {448, "tls", 0, Codec::None},
    {449, "sni", -1, Codec::Name},
    {460, "quic", 0, Codec::None},
    {461, "quic-v1", 0, Codec::None},
    {465, "webtransport", 0, Codec::None},
    {466, "certhash", -1, Codec::Certhash},
    {477, "ws", 0, Codec::None},
    {478, "wss", 0, Codec::None},
};

// Returns the row for a text name, or nullptr if none matches. "ipfs" is mapped to the p2p row, so
// "/ipfs/<id>" prints back as "/p2p/<id>".
const Protocol* byName(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // legacy alias, printed as p2p
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Returns nullptr for any code not in the table, including uvarints far larger than any row's
// code.
const Protocol* byCode(uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<uint64_t>(p.code) == code) return &p;
  return nullptr;
}

// A certhash must be a complete multihash: a uvarint hash code, a uvarint digest length, then
// exactly that many bytes. For example, 0x12 0x02 0xAA 0xBB passes, while 0x12 0x03 0xAA 0xBB
// fails because 3 != 4 - 1 - 1.
Status checkMultihash(BytesView b) {
  auto code = DecodeUvarint(b);
  if (!code) return Fail("invalid multihash code");
  auto len = DecodeUvarint(b.subspan(code->size));
  if (!len) return Fail("invalid multihash length");
  if (len->value != b.size() - code->size - len->size) return Fail("multihash length does not match its digest");
  return {};
}

// Checks a binary value (both directions go through here).
Status checkValue(const Protocol& p, BytesView v) {
  // Ip4, Ip6 and Port need no check here, since FromBytes slices them to their fixed size and
  // valueFromText always builds them at that size.
  switch (p.codec) {
    case Codec::Name:
      // Empty or slash-containing names would not survive a round trip through the slash-separated
      // text form.
      if (v.empty()) return Fail("empty value");
      if (AsText(v).find('/') != std::string_view::npos) return Fail("value contains '/'");
      return {};
    case Codec::PeerId: {
      auto id = PeerId::FromBytes(v);
      if (!id) return Fail(id.error().Message());
      return {};
    }
    case Codec::Certhash:
      return checkMultihash(v);
    default:
      return {};
  }
}

// Parse never calls this for a size-0 protocol, so the Codec::None failure at the end is not
// reached from there.
Result<Bytes> valueFromText(const Protocol& p, std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  switch (p.codec) {
    case Codec::Ip4: {
      auto a = ip::make_address_v4(std::string(text), ec);
      if (ec) return Fail("invalid IPv4 address");
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Codec::Ip6: {
      // A "%zone" suffix is refused so the 16 address bytes stay unambiguous; the zone belongs in
      // its own ip6zone component.
      if (text.find('%') != std::string_view::npos) return Fail("zones go in an ip6zone component");
      auto a = ip::make_address_v6(std::string(text), ec);
      if (ec) {
        auto v4 = ip::make_address_v4(std::string(text), ec);
        if (ec) return Fail("invalid IPv6 address");
        a = ip::make_address_v6(ip::v4_mapped, v4);
      }
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Codec::Port: {
      unsigned port = 0;
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars must consume the whole text, so "" and "80x" fail. "65536" parses but fails the
      // range check.
      if (text.empty() || err != std::errc() || end != text.data() + text.size()) return Fail("invalid port");
      if (port > 65535) return Fail("port greater than 65535");
      // The port is stored big-endian, so 4001 becomes 0x0F 0xA1.
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Codec::Name:
      return Bytes(AsBytes(text).begin(), AsBytes(text).end());
    case Codec::PeerId: {
      auto id = PeerId::Parse(text);
      if (!id) return Fail(id.error().Message());
      return id->ToBytes();
    }
    case Codec::Certhash: {
      // The multibase prefix in the text selects the base, while valueToText always prints with
      // 'u'. ToString can therefore differ from the text that was parsed.
      auto b = MultibaseDecode(text);
      if (!b) return Fail(b.error().Message());
      return *b;
    }
    case Codec::None:
      break;
  }
  return Fail("protocol takes no value");
}

// Only receives values that FromBytes already checked, so the fixed-size copies below fill their
// arrays exactly. Size-0 protocols give "".
std::string valueToText(const Protocol& p, BytesView v) {
  namespace ip = boost::asio::ip;
  switch (p.codec) {
    case Codec::Ip4: {
      ip::address_v4::bytes_type b{};
      std::copy(v.begin(), v.end(), b.begin());
      return ip::address_v4(b).to_string();
    }
    case Codec::Ip6: {
      ip::address_v6::bytes_type b{};
      std::copy(v.begin(), v.end(), b.begin());
      ip::address_v6 a(b);
      // IPv4-mapped addresses keep their ::ffff: prefix so the text parses back as ip6.
      if (a.is_v4_mapped()) return "::ffff:" + ip::make_address_v4(ip::v4_mapped, a).to_string();
      return a.to_string();
    }
    case Codec::Port:
      // For example, 0x0F 0xA1 gives 15 << 8 | 161 = 4001.
      return std::to_string(static_cast<unsigned>(v[0]) << 8 | v[1]);
    case Codec::Name:
      return std::string(AsText(v));
    case Codec::PeerId:
      return Base58Encode(v);
    case Codec::Certhash:
      return MultibaseEncode('u', v);
    case Codec::None:
      break;
  }
  return "";
}

}  // namespace

// Components keep only code, name and bytes, so the codec is looked up again by code; an unknown
// code yields "".
std::string MultiaddrComponent::ValueText() const {
  const Protocol* p = byCode(static_cast<uint64_t>(code));
  return p == nullptr ? "" : valueToText(*p, value);
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  const std::string quoted = "failed to parse multiaddr \"" + std::string(text) + "\": ";
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return Fail(quoted + "empty multiaddr");
  if (text.front() != '/') return Fail(quoted + "must begin with /");
  std::vector<std::string_view> parts;
  for (size_t pos = 1;;) {
    const size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  Bytes bytes;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Protocol* p = byName(parts[i]);
    if (p == nullptr) return Fail(quoted + "unknown protocol " + std::string(parts[i]));
    AppendUvarint(bytes, static_cast<uint64_t>(p->code));
    // Size-0 protocols such as quic-v1 take no value; every other protocol consumes the next part,
    // advancing i inside the loop.
    if (p->size == 0) continue;
    if (++i == parts.size()) return Fail(quoted + "unexpected end of multiaddr");
    const auto invalid = [&](const Error& e) {
      return Fail(quoted + "invalid value \"" + std::string(parts[i]) + "\" for protocol " + std::string(p->name) +
                  ": " + e.Message());
    };
    auto v = valueFromText(*p, parts[i]);
    if (!v) return invalid(v.error());
    if (auto ok = checkValue(*p, *v); !ok) return invalid(ok.error());
    // Only variable-size values get a uvarint length prefix. For example, "tcp/80" encodes as 0x06
    // 0x00 0x50.
    if (p->size < 0) AppendUvarint(bytes, v->size());
    bytes.insert(bytes.end(), v->begin(), v->end());
  }
  // Decoding the freshly built bytes fills components_ and checks each value again, so Parse and
  // FromBytes yield identical objects for one address.
  return FromBytes(bytes);
}

// bytes_ is copied only after the whole input decodes, so a failure leaves no partial Multiaddr.
Result<Multiaddr> Multiaddr::FromBytes(BytesView bytes) {
  if (bytes.empty()) return Fail("invalid multiaddr: empty");
  Multiaddr m;
  for (BytesView rest = bytes; !rest.empty();) {
    auto code = DecodeUvarint(rest);
    if (!code) return Fail("invalid multiaddr: bad protocol code");
    const Protocol* p = byCode(code->value);
    if (p == nullptr) return Fail("invalid multiaddr: unknown protocol code " + std::to_string(code->value));
    rest = rest.subspan(code->size);
    // Fixed sizes come from the table. A -1 becomes 0 here and is then replaced by the decoded
    // length prefix.
    size_t size = static_cast<size_t>(std::max(p->size, 0));
    if (p->size < 0) {
      auto len = DecodeUvarint(rest);
      if (!len) return Fail("invalid multiaddr: bad length for " + std::string(p->name));
      rest = rest.subspan(len->size);
      if (len->value > rest.size()) return Fail("invalid multiaddr: " + std::string(p->name) + " value truncated");
      size = static_cast<size_t>(len->value);
    }
    // Catches fixed-size truncation, for example an ip4 code followed by only 3 bytes.
    if (size > rest.size()) return Fail("invalid multiaddr: " + std::string(p->name) + " value truncated");
    const auto value = rest.first(size);
    if (auto ok = checkValue(*p, value); !ok)
      return Fail("invalid multiaddr: invalid " + std::string(p->name) + " value: " + ok.error().Message());
    // The stored name is the table's, so an "ipfs" alias never reaches components_.
    m.components_.push_back({p->code, std::string(p->name), Bytes(value.begin(), value.end())});
    rest = rest.subspan(size);
  }
  m.bytes_.assign(bytes.begin(), bytes.end());
  return m;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.name;
    if (const Protocol* p = byCode(static_cast<uint64_t>(c.code)); p != nullptr && p->size != 0) {
      out += '/';
      out += c.ValueText();
    }
  }
  return out;
}

// A component with no value returns "" rather than nullopt, so Has finds size-0 protocols too.
std::optional<std::string> Multiaddr::ValueFor(std::string_view name) const {
  if (name == "ipfs") name = "p2p";
  for (const auto& c : components_)
    if (c.name == name) return c.ValueText();
  return std::nullopt;
}

// Both operands are already valid, so their bytes and components can be concatenated without
// re-encoding or checking.
Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  Multiaddr m = *this;
  m.bytes_.insert(m.bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  m.components_.insert(m.components_.end(), other.components_.begin(), other.components_.end());
  return m;
}

Multiaddr Multiaddr::Decapsulate(std::string_view name) const {
  if (name == "ipfs") name = "p2p";
  // Searches from the end, so decapsulating "p2p" from "/p2p/A/p2p-circuit/p2p/B" keeps
  // "/p2p/A/p2p-circuit". A match at index 0 yields an empty Multiaddr.
  for (size_t i = components_.size(); i-- > 0;) {
    if (components_[i].name != name) continue;
    Multiaddr m;
    for (size_t j = 0; j < i; ++j) {
      const auto& c = components_[j];
      // bytes_ is rebuilt from the kept components, re-adding the length prefix for variable-size
      // protocols, so it stays equal to their encoding.
      AppendUvarint(m.bytes_, static_cast<uint64_t>(c.code));
      if (const Protocol* p = byCode(static_cast<uint64_t>(c.code)); p != nullptr && p->size < 0)
        AppendUvarint(m.bytes_, c.value.size());
      m.bytes_.insert(m.bytes_.end(), c.value.begin(), c.value.end());
      m.components_.push_back(c);
    }
    return m;
  }
  return *this;
}

std::pair<Multiaddr, std::optional<PeerId>> Multiaddr::SplitPeerId() const {
  // Only a final p2p component is split off; a p2p earlier in the address leaves the address whole
  // with nullopt.
  if (components_.empty() || components_.back().name != "p2p") return {*this, std::nullopt};
  auto id = PeerId::FromBytes(components_.back().value);
  // If the bytes do not form a PeerId, the p2p component is still removed and the id is nullopt.
  return {Decapsulate("p2p"), id ? std::optional<PeerId>(*id) : std::nullopt};
}

}  // namespace larkspan::p2p
