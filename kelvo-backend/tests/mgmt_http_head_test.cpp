#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "kelvo/backend/backend_client.hpp"
#include "kelvo/common/error.hpp"

namespace kelvo::backend {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BuildRequestHead, ByteForByte) {
  EXPECT_EQ(as_text(build_request_head("POST", "/v2/auth/refresh-token", "10.0.0.1:8443",
                                       "application/json", 17)),
            "POST /v2/auth/refresh-token HTTP/1.1\r\nHost: 10.0.0.1:8443\r\n"
            "User-Agent: kelvo-cli/0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n");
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
    std::size_t from;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"\r\n\r", 0, std::nullopt},
      {"\r\n\r\n", 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 0, 15},
      {"a\r\n\r\r\n\r\n", 0, 4},
      {"HTTP/1.1 200 OK\r\n\n\r\n", 0, std::nullopt},
      // A search that resumes finds only what starts at its start or later.
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 15, 15},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 16, 23},
      {"\r\n\r\n", 4, std::nullopt},
      {"\r\n\r\n", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    auto buf = bytes(c.input);
    EXPECT_EQ(find_header_end(buf, c.from), c.expected) << c.input << " from " << c.from;
  }
}

// The response handed over in the given chunks, as reads of a stream would
// (each chunk cut further to what the read asks for).
MgmtResponse read_in_chunks(std::vector<std::string> chunks) {
  std::size_t next = 0;
  ReadSome read_some = [&](std::vector<std::uint8_t>& buf, std::size_t max) -> asio::awaitable<std::size_t> {
    if (next == chunks.size()) co_return 0;
    std::string& chunk = chunks[next];
    std::size_t n = std::min(max, chunk.size());
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk.erase(0, n);
    if (chunk.empty()) ++next;
    co_return n;
  };
  asio::io_context io;
  auto response = asio::co_spawn(io, read_mgmt_response(read_some), asio::use_future);
  io.run();
  return response.get();
}

TEST(ReadMgmtResponse, TerminatorSplitOverReads) {
  const std::string head = "HTTP/1.1 201 Created\r\nContent-Length: 2";
  for (std::size_t split = 0; split <= 4; ++split) {
    SCOPED_TRACE(split);
    const std::string terminator = "\r\n\r\n";
    auto response = read_in_chunks({head + terminator.substr(0, split), terminator.substr(split) + "ok"});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(as_text(response.body), "ok");
  }
  // One byte a read, every search resuming where the last one ended.
  std::vector<std::string> bytewise;
  for (char c : head + "\r\n\r\nokEXTRA") bytewise.emplace_back(1, c);
  auto response = read_in_chunks(bytewise);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(as_text(response.body), "ok");
}

TEST(ParseStatusCode, CodesAndErrors) {
  struct Case {
    std::string head;
    std::optional<std::uint16_t> code;
    std::string error;
  };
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
      // The relay's text is carried into log lines: escaped and bounded.
      {"HTTP/1.1\t200\tOK", std::nullopt, "status line missing code: HTTP/1.1\\t200\\tOK"},
      {"HTTP/1.1 2\x1b[31m", std::nullopt, "non-numeric status code: 2\\u{1b}[31m"},
      {"X" + std::string(600, 'y'), std::nullopt,
       "status line missing code: X" + std::string(511, 'y') + "... (89 bytes cut)"},
      {"HTTP/1.1\r\nX: a b", std::nullopt, "status line missing code: HTTP/1.1"},
      {"", std::nullopt, "status line missing code: "},
  };
  for (const auto& c : cases) {
    if (c.code) {
      EXPECT_EQ(parse_status_code(c.head), *c.code) << c.head;
    } else {
      try {
        parse_status_code(c.head);
        ADD_FAILURE() << "accepted " << c.head;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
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
  auto body = split_body(buf, 8);
  EXPECT_EQ(as_text(buf), "HEAD\r\n\r\n");
  EXPECT_EQ(as_text(body), "body");
  auto empty = split_body(buf, 8);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(buf.size(), 8u);
}

}  // namespace
}  // namespace kelvo::backend
