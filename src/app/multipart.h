#pragma once
// A streaming reader of multipart/form-data bodies: bytes go in as they arrive, parts come out as
// a header event, data chunks and an end event. It never holds more than one part's headers and a
// delimiter's worth of data, so uploads of any size pass through in bounded memory.
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkspan::app {

struct MultipartPartHeaders {
  std::string name;         // the form field's name
  std::string filename;     // the file name as sent ("" when the part is no file)
  std::string contentType;  // as sent, or ""
};

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Status OnPartBegin(const MultipartPartHeaders& headers) = 0;
  virtual Status OnPartData(std::string_view data) = 0;
  virtual Status OnPartEnd() = 0;
};

class MultipartParser {
 public:
  // Limit on the header block of one part.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;

  // The boundary parameter of a "multipart/form-data; boundary=..." content type.
  static Result<std::string> BoundaryFromContentType(std::string_view contentType);

  explicit MultipartParser(std::string boundary);

  // Consumes the next piece of the body; errors from the sink stop parsing and are returned.
  Status Feed(std::string_view input, MultipartSink& sink);
  // True once the closing delimiter was seen (anything after it is ignored).
  bool Done() const { return state_ == State::Done; }
  // Call at the end of the body: fails unless the closing delimiter was seen.
  Status Finish() const;

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };
  Status step(MultipartSink& sink, bool& progressed);
  // After a delimiter candidate ending at `at`: 1 it is one, -1 it is data, 0 more bytes needed.
  int classifyAfterDelimiter(size_t at) const;

  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary
  std::string buf_;
  State state_ = State::Preamble;
};

// Parses a Content-Disposition value of a form part; exposed for tests.
MultipartPartHeaders ParseFormDisposition(std::string_view value);

}  // namespace larkspan::app
