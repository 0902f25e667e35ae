/*
 * Tests the plain HTTP/1.1 helpers of the backend client. build_request_head writes a request head
 * byte for byte, find_header_end locates the blank line, and parse_status_code and
 * parse_content_length read the status line and headers. split_body then moves what follows the
 * head into its own buffer. Each helper is tested on its own, with tables of edge cases that fix
 * exactly which inputs are accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/client/backend_client.hpp"
#include "kelvo/common/error.hpp"

namespace kelvo::client {
namespace {

// Helpers that convert between text and byte vectors, so cases can be written as string literals.
std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BuildRequestHead, ByteForByte) {
  // Fixed header order: request line, Host, User-Agent, Connection: close, then Content-Type and
  // Content-Length only when given, then the empty line.
  EXPECT_EQ(as_text(build_request_head("POST", "/v2/auth/refresh-token", "10.0.0.1:8443",
                                       "application/json", 17)),
            "POST /v2/auth/refresh-token HTTP/1.1\r\nHost: 10.0.0.1:8443\r\n"
            "User-Agent: kelvo-cli/0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n");
  // With neither content type nor length, both headers are left out; an IPv6 host keeps its
  // brackets as passed.
  EXPECT_EQ(as_text(build_request_head("GET", "/x", "[::1]:443", std::nullopt, std::nullopt)),
            "GET /x HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: kelvo-cli/0.1\r\n"
            "Connection: close\r\n\r\n");
  // An empty body still declares its length.
  EXPECT_EQ(as_text(build_request_head("POST", "/", "h:1", std::nullopt, 0)),
            "POST / HTTP/1.1\r\nHost: h:1\r\nUser-Agent: kelvo-cli/0.1\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(FindHeaderEnd, FirstTerminator) {
  struct Case {
    std::string input;
    std::optional<std::size_t> expected;
  };
  // The result is the offset where the first "\r\n\r\n" begins, or nullopt when there is none. In
  // "a\r\n\r\r\n\r\n" the lone "\r" at 3 breaks the first run, so the match starts at 4. A bare
  // "\n\r\n" does not count, and a later terminator in the body is ignored.
  const Case cases[] = {
      {"", std::nullopt},
      {"\r\n\r", std::nullopt},
      {"\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 15},
      {"a\r\n\r\r\n\r\n", 4},
      {"HTTP/1.1 200 OK\r\n\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto buf = bytes(c.input);
    // Printing the input names the failing case, since the table runs in one test.
    EXPECT_EQ(find_header_end(buf), c.expected) << c.input;
  }
}

TEST(ParseStatusCode, CodesAndErrors) {
  struct Case {
    std::string head;
    std::optional<std::uint16_t> code;
    std::string error;
  };
  // Only the first line is read, and its protocol word is not checked. The code is the text
  // between the first space and the next space or the end of the line, taken as an unsigned 16-bit
  // number with at most one leading '+'. A double space leaves empty text. Tabs are not
  // separators, so the third-from-last case reports the whole line as missing a code. Each error
  // quotes the rejected text.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, ""},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 +200 OK", 200, ""},
      {"HTTP/1.1 999 Whatever", 999, ""},
      {"HTTP/1.1 0 zero", 0, ""},
      {"HTTP/1.1 65535 max", 65535, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5", 204, ""},
      {"garbage 301 x\r\nHTTP/1.1 500 no", 301, ""},
      {"HTTP/1.1  200 OK", std::nullopt, "non-numeric status code: "},
      {"HTTP/1.1 70000 Big", std::nullopt, "non-numeric status code: 70000"},
      {"HTTP/1.1 65536", std::nullopt, "non-numeric status code: 65536"},
      {"HTTP/1.1 -1 neg", std::nullopt, "non-numeric status code: -1"},
      {"HTTP/1.1 + x", std::nullopt, "non-numeric status code: +"},
      {"HTTP/1.1 ++2 x", std::nullopt, "non-numeric status code: ++2"},
      {"HTTP/1.1 2O0 x", std::nullopt, "non-numeric status code: 2O0"},
      {"HTTP/1.1 ", std::nullopt, "non-numeric status code: "},
      {"HTTP/1.1\t200\tOK", std::nullopt, "status line missing code: HTTP/1.1\t200\tOK"},
      {"HTTP/1.1\r\nX: a b", std::nullopt, "status line missing code: HTTP/1.1"},
      {"", std::nullopt, "status line missing code: "},
  };
  for (const auto& c : cases) {
    if (c.code) {
      EXPECT_EQ(parse_status_code(c.head), *c.code) << c.head;
    } else {
      try {
        parse_status_code(c.head);
        // Reached only if an invalid head was accepted instead of throwing.
        ADD_FAILURE() << "accepted " << c.head;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
        // The error is raised directly, with no wrapped cause, so its chain holds one message.
        EXPECT_EQ(e.chain().size(), 1u);
      }
    }
  }
}

TEST(ParseContentLength, HeaderRules) {
  struct Case {
    std::string head;
    std::optional<std::size_t> expected;
  };
  // Header names match without regard to case but must be followed directly by the colon, with
  // nothing before them on the line. The value is trimmed of spaces, tabs and the multi-byte
  // sequences around 4 in the sixth case. An unparseable header is skipped and the next one tried,
  // and the first one that parses wins. Values above the 64-bit maximum give nullopt, and the
  // status line is never treated as a header.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", 5},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:   12 ", 12},
      {"HTTP/1.1 200 OK\r\ncontent-length:7", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: +9", 9},
      {"HTTP/1.1 200 OK\r\nContent-Length:\t3\t", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length:\xC2\xA0" "4\xE3\x80\x80", 4},
      {"HTTP/1.1 200 OK\r\nContent-Length : 5", std::nullopt},
      {"HTTP/1.1 200 OK\r\n Content-Length: 5", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 5", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1 2", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: ", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length-Extra: 5", std::nullopt},
      // The status line is never a header, even when it looks like one.
      {"Content-Length: 5\r\nX: y", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.head), c.expected) << c.head;
}

TEST(SplitBody, MovesTheTail) {
  auto buf = bytes("HEAD\r\n\r\nbody");
  // The head ends at find_header_end (4) plus the 4 terminator bytes, so 8 splits off "body". A
  // second call finds nothing past 8, returns an empty vector and leaves buf at 8 bytes.
  auto body = split_body(buf, 8);
  EXPECT_EQ(as_text(buf), "HEAD\r\n\r\n");
  EXPECT_EQ(as_text(body), "body");
  auto empty = split_body(buf, 8);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(buf.size(), 8u);
}

}  // namespace
}  // namespace kelvo::client
