/*
 * Parses multipart/form-data incrementally. Feed appends each chunk to one buffer and runs step
 * repeatedly; step is a state machine that goes from the preamble to the boundary line, then the
 * part headers, then the part data, and back to the boundary line until the closing delimiter. For
 * each part the sink gets OnPartBegin, any number of OnPartData calls and OnPartEnd, and an error
 * from the sink stops the loop. Part data is handed on as soon as it cannot be the start of a
 * delimiter, so the buffer does not grow with a part's size.
 */
#include "app/multipart.h"

#include <algorithm>
#include <cctype>

namespace larkspan::app {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" is decoded only when two hex digits follow inside the string: "a%20b" gives "a b", while
// "%4", "%zz" and a trailing "%" are kept as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits "type; a=b; c=\"d\"" into parameters, calling fn(name, value) for each.
template <class Fn>
void forEachParam(std::string_view value, Fn fn) {
  // Parameters start after the first ';', so the leading type such as "multipart/form-data" is
  // never passed to fn.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    // A parameter without '=' ends the whole scan, and no later parameter is reported.
    if (eq == std::string_view::npos) return;
    std::string_view name = trim(value.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    // A quoted value loses its quotes and the backslash of each escape, so "a\"b" in quotes yields
    // a"b. An unclosed quote runs to the end of the value.
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    fn(name, std::move(v));
  }
}

}  // namespace

MultipartPartHeaders ParseFormDisposition(std::string_view value) {
  MultipartPartHeaders h;
  std::string extended;
  forEachParam(value, [&](std::string_view name, std::string v) {
    if (iequals(name, "name")) {
      h.name = std::move(v);
    } else if (iequals(name, "filename")) {
      h.filename = std::move(v);
    } else if (iequals(name, "filename*")) {
      // RFC 5987: charset'language'percent-encoded; we only take UTF-8 (and plain ASCII).
      size_t q1 = v.find('\'');
      size_t q2 = q1 == std::string::npos ? std::string::npos : v.find('\'', q1 + 1);
      if (q2 != std::string::npos) {
        std::string charset = v.substr(0, q1);
        if (iequals(charset, "utf-8") || iequals(charset, "us-ascii")) extended = percentDecode(v.substr(q2 + 1));
      }
    }
  });
  // filename* wins over filename whatever their order, but only when its decoding is non-empty;
  // filename*=UTF-8''a%20b.txt gives "a b.txt". Other charsets, or a value without two quotes,
  // leave filename as it was.
  if (!extended.empty()) h.filename = std::move(extended);
  return h;
}

Result<std::string> MultipartParser::BoundaryFromContentType(std::string_view contentType) {
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (!iequals(type, "multipart/form-data")) return Fail("request Content-Type isn't multipart/form-data");
  std::string boundary;
  forEachParam(contentType, [&](std::string_view name, std::string v) {
    if (iequals(name, "boundary")) boundary = std::move(v);
  });
  // A boundary must be 1 to 70 characters long; when several boundary parameters are given, the
  // last one is used.
  if (boundary.empty() || boundary.size() > 70) return Fail("no multipart boundary param in Content-Type");
  return boundary;
}

// dashBoundary_ is matched only at the very start of the body, where no line break comes before
// the first boundary. Every later boundary is delimiter_, whose leading CRLF belongs to the
// delimiter and not to the data before it.
MultipartParser::MultipartParser(std::string boundary)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

Status MultipartParser::Feed(std::string_view input, MultipartSink& sink) {
  if (state_ == State::Done) return {};
  buf_.append(input);
  bool progressed = true;
  // step sets progressed only when it changes the state. A step that needs more bytes leaves it
  // false, which ends the loop until the next Feed.
  while (progressed && state_ != State::Done) {
    progressed = false;
    TRY(step(sink, progressed));
  }
  return {};
}

Status MultipartParser::step(MultipartSink& sink, bool& progressed) {
  switch (state_) {
    case State::Preamble: {
      // The first boundary may open the body directly or follow a preamble after a line break.
      if (buf_.size() >= dashBoundary_.size() && buf_.compare(0, dashBoundary_.size(), dashBoundary_) == 0) {
        // If the match is still undecided, the parser waits for more input. If the boundary is
        // followed by other text, the code falls through and searches for a delimiter that follows
        // a line break.
        int match = classifyAfterDelimiter(dashBoundary_.size());
        if (match == 0) return {};
        if (match > 0) {
          buf_.erase(0, dashBoundary_.size());
          state_ = State::AfterBoundary;
          progressed = true;
          return {};
        }
      }
      for (size_t from = 0;;) {
        size_t pos = buf_.find(delimiter_, from);
        if (pos == std::string::npos) break;
        int match = classifyAfterDelimiter(pos + delimiter_.size());
        if (match < 0) {
          from = pos + 1;
          continue;
        }
        // The preamble before the delimiter is dropped. The delimiter itself stays in the buffer
        // while its continuation is undecided.
        buf_.erase(0, pos);
        if (match == 0) return {};
        buf_.erase(0, delimiter_.size());
        state_ = State::AfterBoundary;
        progressed = true;
        return {};
      }
      if (buf_.size() >= dashBoundary_.size() && buf_.compare(0, dashBoundary_.size(), dashBoundary_) == 0 &&
          buf_.size() < 2 * delimiter_.size() + 258)
        return {};
      // Keep only what could still be the start of a delimiter.
      if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
      return {};
    }
    case State::AfterBoundary: {
      if (buf_.size() < 2) return {};
      // A "--" right after a boundary marks the closing delimiter; the epilogue and any bytes fed
      // later are discarded.
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        buf_.clear();
        progressed = true;
        return {};
      }
      // Transport padding (spaces and tabs) may sit between the boundary and its line break.
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (i > 256) return Fail("multipart: malformed boundary line");
      if (buf_.size() < i + 2) return {};
      if (buf_.compare(i, 2, "\r\n") != 0) return Fail("multipart: malformed boundary line");
      buf_.erase(0, i + 2);
      state_ = State::Headers;
      progressed = true;
      return {};
    }
    case State::Headers: {
      size_t end = buf_.find("\r\n\r\n");
      size_t blockLen = 0;
      // A blank line straight after the boundary line means a part with no headers. Otherwise the
      // block ends at the first blank line: "Content-Type: text/plain\r\n\r\n" gives end 24 and
      // blockLen 28.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;  // a part without headers
        blockLen = 2;
      } else if (end != std::string::npos) {
        blockLen = end + 4;
      } else {
        // The limit is checked even before the block is complete, so a header block that never
        // ends fails instead of growing the buffer without bound.
        if (buf_.size() > kMaxHeaderBytes) return Fail("multipart: part header too large");
        return {};
      }
      if (blockLen > kMaxHeaderBytes) return Fail("multipart: part header too large");
      MultipartPartHeaders headers;
      std::string_view block(buf_.data(), end);
      while (!block.empty()) {
        size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        size_t colon = line.find(':');
        // Every line must contain a colon. Only Content-Disposition and Content-Type are kept, and
        // when either one repeats, the last line wins.
        if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          auto disp = ParseFormDisposition(value);
          headers.name = std::move(disp.name);
          headers.filename = std::move(disp.filename);
        } else if (iequals(name, "Content-Type")) {
          headers.contentType = std::string(value);
        }
      }
      // state_ advances before OnPartBegin runs, so when the sink fails, Feed returns the error
      // with the headers already consumed.
      buf_.erase(0, blockLen);
      state_ = State::Body;
      progressed = true;
      return sink.OnPartBegin(headers);
    }
    case State::Body: {
      size_t from = 0;
      for (;;) {
        size_t pos = buf_.find(delimiter_, from);
        if (pos == std::string::npos) break;
        int match = classifyAfterDelimiter(pos + delimiter_.size());
        if (match < 0) {  // "--boundary" followed by other text is still part data
          from = pos + 1;
          continue;
        }
        // Data before the delimiter is emitted even while the match is undecided, because it comes
        // before the candidate either way.
        if (pos > 0) TRY(sink.OnPartData(std::string_view(buf_.data(), pos)));
        buf_.erase(0, pos);
        if (match == 0) return {};  // wait for the bytes that decide
        buf_.erase(0, delimiter_.size());
        state_ = State::AfterBoundary;
        progressed = true;
        return sink.OnPartEnd();
      }
      // Everything but a possible partial delimiter at the end is part data.
      if (buf_.size() > delimiter_.size()) {
        // With delimiter "\r\n--b" and 12 buffered bytes, 7 are emitted and 5 are kept, since a
        // delimiter split across Feed calls could start in them.
        size_t safe = buf_.size() - delimiter_.size();
        TRY(sink.OnPartData(std::string_view(buf_.data(), safe)));
        buf_.erase(0, safe);
      }
      return {};
    }
    case State::Done:
      return {};
  }
  return {};
}

// Examples of what follows "--b": "--" gives 1, "-x" gives -1, "  \r\n" gives 1, "  \r" gives 0
// and "x" gives -1. More than 256 spaces or tabs give -1.
int MultipartParser::classifyAfterDelimiter(size_t at) const {
  if (at >= buf_.size()) return 0;
  if (buf_[at] == '-') {
    if (at + 1 >= buf_.size()) return 0;
    return buf_[at + 1] == '-' ? 1 : -1;
  }
  size_t i = at;
  while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
  if (i - at > 256) return -1;
  if (i >= buf_.size()) return 0;
  if (buf_[i] != '\r') return -1;
  if (i + 1 >= buf_.size()) return 0;
  return buf_[i + 1] == '\n' ? 1 : -1;
}

Status MultipartParser::Finish() const {
  if (state_ != State::Done) return Fail("multipart: unexpected end of body");
  return {};
}

}  // namespace larkspan::app
