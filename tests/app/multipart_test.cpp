/*
 * Checks the streaming multipart/form-data parser. Feed takes the body in arbitrary pieces and
 * reports each part to a MultipartSink as begin, data and end calls, and Finish says whether the
 * closing delimiter was reached. Collected records those calls so headers and joined data can be
 * compared. The cases cover split points, preamble and epilogue, malformed and truncated bodies,
 * bounded data pieces for a large part, errors raised by the sink, and the static helpers for the
 * boundary parameter and Content-Disposition.
 */
#include "app/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspan::app {
namespace {

struct Collected : MultipartSink {
  struct Part {
    MultipartPartHeaders headers;
    std::string data;
    bool ended = false;
  };
  std::vector<Part> parts;
  Status OnPartBegin(const MultipartPartHeaders& h) override {
    parts.push_back({h, "", false});
    return {};
  }
  Status OnPartData(std::string_view d) override {
    // parts.back() is valid only because OnPartBegin comes first; one part's data may arrive over
    // several calls and is joined here.
    parts.back().data.append(d);
    return {};
  }
  Status OnPartEnd() override {
    parts.back().ended = true;
    return {};
  }
};

// The file part's data holds near-misses of the delimiter, "--XyZ" followed by other text and a
// bare "--X" after CRLF, which must stay data; the filename carries backslash-escaped quotes.
const std::string kBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"id\"\r\n\r\n"
    "12D3KooWpeer\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line1\r\n--XyZnot-a-boundary\r\n\r\n--X\r\n"
    "--XyZ--\r\n";

// Every way of splitting the body into two pieces gives the same parts.
TEST(Multipart, SameResultForEverySplitPoint) {
  // cut runs up to the full size inclusive, so an empty first or second piece is covered as well.
  for (size_t cut = 0; cut <= kBody.size(); ++cut) {
    MultipartParser p("XyZ");
    Collected c;
    ASSERT_TRUE(p.Feed(std::string_view(kBody).substr(0, cut), c));
    ASSERT_TRUE(p.Feed(std::string_view(kBody).substr(cut), c));
    ASSERT_TRUE(p.Finish()) << cut;
    ASSERT_EQ(c.parts.size(), 2u) << cut;
    EXPECT_EQ(c.parts[0].headers.name, "id");
    EXPECT_EQ(c.parts[0].data, "12D3KooWpeer");
    EXPECT_EQ(c.parts[1].headers.name, "file");
    EXPECT_EQ(c.parts[1].headers.filename, "a \"b\".txt");
    EXPECT_EQ(c.parts[1].headers.contentType, "application/octet-stream");
    EXPECT_EQ(c.parts[1].data, "line1\r\n--XyZnot-a-boundary\r\n\r\n--X");
    EXPECT_TRUE(c.parts[1].ended);
  }
}

TEST(Multipart, ByteAtATimeAndPreamble) {
  std::string body = "ignored preamble\r\n" + kBody + "epilogue";
  MultipartParser p("XyZ");
  Collected c;
  // One byte per Feed forces the parser to carry a partial delimiter match from one call to the
  // next.
  for (char ch : body) ASSERT_TRUE(p.Feed(std::string_view(&ch, 1), c));
  EXPECT_TRUE(p.Finish());
  ASSERT_EQ(c.parts.size(), 2u);
  EXPECT_EQ(c.parts[1].data, "line1\r\n--XyZnot-a-boundary\r\n\r\n--X");
}

TEST(Multipart, BadInputIsAnError) {
  struct Case {
    const char* name;
    std::string body;
    bool feedFails;
  };
  // feedFails marks input that Feed itself rejects; the other bodies look merely unfinished and
  // only fail at Finish.
  const std::vector<Case> cases = {
      {"truncated in data", "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc", false},
      {"truncated in headers", "--B\r\nContent-Disposition: form", false},
      {"no boundary at all", "just some bytes", false},
      {"garbage after boundary", "--Bxx\r\n", false},
      {"header line without colon", "--B\r\nnonsense\r\n\r\ndata\r\n--B--", true},
      {"oversized header", "--B\r\nX-Big: " + std::string(20000, 'a'), true},
  };
  for (const auto& tc : cases) {
    MultipartParser p("B");
    Collected c;
    auto fed = p.Feed(tc.body, c);
    if (tc.feedFails) {
      EXPECT_FALSE(fed) << tc.name;
    } else {
      EXPECT_TRUE(fed) << tc.name;
      EXPECT_FALSE(p.Finish()) << tc.name;
    }
  }
}

TEST(Multipart, LargePartIsPassedThroughInBoundedPieces) {
  MultipartParser p("B");
  struct Counting : MultipartSink {
    size_t total = 0, largest = 0;
    Status OnPartBegin(const MultipartPartHeaders&) override { return {}; }
    Status OnPartData(std::string_view d) override {
      total += d.size();
      largest = std::max(largest, d.size());
      return {};
    }
    Status OnPartEnd() override { return {}; }
  } sink;
  ASSERT_TRUE(p.Feed("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n", sink));
  const std::string chunk(64 * 1024, 'z');
  // 160 pieces of 64 KiB make 10 MiB with no delimiter inside.
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(p.Feed(chunk, sink));  // 10 MiB
  ASSERT_TRUE(p.Feed("\r\n--B--\r\n", sink));
  EXPECT_TRUE(p.Finish());
  EXPECT_EQ(sink.total, 160u * chunk.size());
  // No OnPartData call exceeds one fed piece plus a small margin, so the part is passed on rather
  // than gathered; the margin covers bytes held back in case they start a delimiter.
  EXPECT_LE(sink.largest, chunk.size() + 16);
}

TEST(Multipart, SinkErrorStopsParsing) {
  struct Refusing : MultipartSink {
    Status OnPartBegin(const MultipartPartHeaders&) override { return {}; }
    Status OnPartData(std::string_view) override { return Fail("disk full"); }
    Status OnPartEnd() override { return {}; }
  } sink;
  MultipartParser p("B");
  auto r = p.Feed("--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--B--", sink);
  ASSERT_FALSE(r);
  // The sink's error comes back from Feed with its message intact.
  EXPECT_EQ(r.error().Message(), "disk full");
}

TEST(Multipart, BoundaryAndDisposition) {
  EXPECT_EQ(*MultipartParser::BoundaryFromContentType("multipart/form-data; boundary=----WebKitFormBoundaryAbc"),
            "----WebKitFormBoundaryAbc");
  // The media type matches regardless of case, the boundary may follow other parameters, and its
  // quotes are removed.
  EXPECT_EQ(*MultipartParser::BoundaryFromContentType("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartParser::BoundaryFromContentType("application/json"));
  EXPECT_FALSE(MultipartParser::BoundaryFromContentType("multipart/form-data"));

  // The filename* form with a UTF-8 prefix is percent-decoded and takes effect.
  EXPECT_EQ(ParseFormDisposition("form-data; name=\"file\"; filename*=UTF-8''r%C3%A4tt%20x.txt").filename,
            "r\xC3\xA4tt x.txt");
  EXPECT_EQ(ParseFormDisposition("form-data; name=file; filename=plain.txt").filename, "plain.txt");
  // A semicolon inside a quoted value does not split the parameter.
  EXPECT_EQ(ParseFormDisposition("form-data; name=\"a;b\"").name, "a;b");
}

}  // namespace
}  // namespace larkspan::app
