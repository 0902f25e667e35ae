/*
 * Tests reading ClientConfigFile from JSON text and writing it back. They check the defaults
 * filled in for absent keys, the accepted shapes of relay records (keyed objects, positional
 * arrays with trailing fields left off, unlisted keys skipped), the exact refusal text with its
 * line and column for malformed or mistyped input, and that a written config reads back equal.
 * minimal gives the smallest accepted config and is the expected value whenever only the required
 * keys appear.
 */
#include "kelvo/client/config.hpp"

#include <gtest/gtest.h>

#include "kelvo/test_support/refusal.hpp"

namespace kelvo::client {
namespace {

using test_support::Refusal;
using test_support::refusal_of;
using boost::asio::ip::make_address;

// Only the three required keys are set; every other field keeps its default, so an equality with
// this value also checks those defaults.
ClientConfigFile minimal(std::vector<RelayEntry> relays = {}) {
  ClientConfigFile c;
  c.server_public_key = "k";
  c.desired_region = "eu";
  c.relays = std::move(relays);
  return c;
}

TEST(ClientConfigFile, DefaultsAndEmptyValues) {
  EXPECT_EQ(default_socks5_addr(), "127.0.0.1:1080");
  auto config = json::read<ClientConfigFile>(R"({"server_public_key":"k","desired_region":"eu","relays":[]})");
  EXPECT_EQ(config, minimal());
  EXPECT_EQ(config.socks5_addr, "127.0.0.1:1080");
  EXPECT_EQ(config.num_paths, 2);
  EXPECT_EQ(config.user_token, std::nullopt);

  // An empty token and zero paths are kept as written rather than replaced by defaults, and the
  // key order in the text does not matter.
  auto empty_token = minimal();
  empty_token.user_token = "";
  empty_token.num_paths = 0;
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"num_paths":0,"user_token":"","relays":[],"desired_region":"eu","server_public_key":"k"})"),
            empty_token);
  // A null user_token reads the same as an absent one.
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"server_public_key":"k","desired_region":"eu","relays":[],"user_token":null})"),
            minimal());
  // Escapes are resolved before keys are matched; trailing white space is allowed.
  EXPECT_EQ(json::read<ClientConfigFile>(
                "{\"server_public_key\":\"k\",\"desired_region\":\"eu\",\"rel\\u0061ys\":[]}\n\t \r\n"),
            minimal());
}

TEST(ClientConfigFile, RelayRecords) {
  // One endpoint uses a string transport with both SNI fields, the other a grpc transport given as
  // an object, with an empty first SNI and a second one set.
  RelayEntry full{"r1",
                  "eu",
                  {Endpoint{make_address("10.0.0.1"), 443, EndpointTransport::Wss, "a.example", std::nullopt, "ab"},
                   Endpoint{make_address("::1"), 0, EndpointTransport::Grpc, std::nullopt, "f.example", "x"}},
                  {MgmtEndpoint{make_address("2001:db8::2"), 8443, std::nullopt, "cd"}},
                  "c.example"};
  // The second endpoint is positional: ip, port, transport, sni, front_sni and cert_hash in that
  // order, with {"grpc":null} as the grpc transport; mgmt endpoint keys may come in any order.
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","region":"eu",)"
                R"("endpoints":[{"ip":"10.0.0.1","port":443,"transport":"wss","sni":"a.example","front_sni":null,"cert_hash":"ab"},)"
                R"(["::1",0,{"grpc":null},null,"f.example","x"]],)"
                R"("mgmt_endpoints":[{"cert_hash":"cd","sni":null,"port":8443,"ip":"2001:db8::2"}],"camouflage_domain":"c.example"}]})"),
            minimal({full}));

  // Unlisted keys are skipped at every level, whatever they hold.
  RelayEntry plain{"r1", "", {Endpoint{make_address("10.0.0.1"), 443, EndpointTransport::Wss, {}, {}, "ab"}}, {}, {}};
  // The unlisted keys x, y and z are skipped, and the absent region reads as an empty string.
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"x":{"a":[1,{"b":null}]},"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","y":[[]],)"
                R"("endpoints":[{"ip":"10.0.0.1","z":{},"port":443,"transport":"wss","cert_hash":"ab"}]}]})"),
            minimal({plain}));

  // Positional relays may leave off the trailing defaulted and optional fields.
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"server_public_key":"k","desired_region":"eu","relays":[["r1","eu",[]],{"id":"r2","endpoints":[]}]})"),
            minimal({RelayEntry{"r1", "eu", {}, {}, {}}, RelayEntry{"r2", "", {}, {}, {}}}));
  // The pin is not checked while reading.
  EXPECT_EQ(json::read<ClientConfigFile>(
                R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[["10.0.0.1",443,"wss",null,null,"not hex"]]}]})")
                .relays[0]
                .endpoints[0]
                .cert_hash,
            "not hex");
}

// Each case pairs an input with the exact text refusal_of gives back, so a change in wording, line
// or column breaks the test.
TEST(ClientConfigFile, Refusals) {
  // The cases show that num_paths must be a whole number written without fraction or exponent
  // within 0 to 255, that a 20-digit number is read as floating point, that key names are
  // case-sensitive so a misspelt required key is skipped and then missing, that duplicate keys, a
  // leading byte-order mark, text after the value, an IP with port or brackets, an empty transport
  // object, and invalid UTF-8 even in skipped strings are refused, and that line numbers count
  // newlines in pretty-printed input.
  const Refusal cases[] = {
      {R"({"relays":[]})",
       R"(missing field `server_public_key` at line 1 column 13)"},
      {R"({"desired_region":"eu"})",
       R"(missing field `server_public_key` at line 1 column 23)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":256})",
       R"(invalid value: integer `256`, expected u8 at line 1 column 74)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":-1})",
       R"(invalid value: integer `-1`, expected u8 at line 1 column 73)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":2.0})",
       R"(invalid type: floating point `2`, expected u8 at line 1 column 74)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":"2"})",
       R"(invalid type: string "2", expected u8 at line 1 column 74)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":1e2})",
       R"(invalid type: floating point `100`, expected u8 at line 1 column 74)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"num_paths":99999999999999999999})",
       R"(invalid type: floating point `100000000000000000000`, expected u8 at line 1 column 91)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"socks5_addr":null})",
       R"(invalid type: null, expected a string at line 1 column 77)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"user_token":7})",
       R"(invalid type: integer `7`, expected a string at line 1 column 73)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[],"region":null}]})",
       R"(invalid type: null, expected a string at line 1 column 96)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"relays":[]})",
       R"(duplicate field `relays` at line 1 column 67)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[],"desired_region":"eu"})",
       R"(duplicate field `desired_region` at line 1 column 75)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":"WSS","cert_hash":"ab"}]}]})",
       R"(unknown variant `WSS`, expected `wss` or `grpc` at line 1 column 126)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":{"grpc":1},"cert_hash":"ab"}]}]})",
       R"(invalid type: integer `1`, expected unit at line 1 column 130)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":{"wss":null,"grpc":null},"cert_hash":"ab"}]}]})",
       R"(expected value at line 1 column 132)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":{},"cert_hash":"ab"}]}]})",
       R"(expected value at line 1 column 123)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":5,"cert_hash":"ab"}]}]})",
       R"(expected value at line 1 column 122)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":null,"cert_hash":"ab"}]}]})",
       R"(expected value at line 1 column 122)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":"quic","cert_hash":"ab"}]}]})",
       R"(unknown variant `quic`, expected `wss` or `grpc` at line 1 column 127)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"port":443,"transport":"wss","cert_hash":"ab","ip":"10.0.0.1:443"}]}]})",
       R"(invalid IP address syntax at line 1 column 147)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"[::1]","port":443,"transport":"wss","cert_hash":"ab"}]}]})",
       R"(invalid IP address syntax at line 1 column 94)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":1,"port":443,"transport":"wss","cert_hash":"ab"}]}]})",
       R"(invalid type: integer `1`, expected IP address at line 1 column 88)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":65536,"transport":"wss","cert_hash":"ab"}]}]})",
       R"(invalid value: integer `65536`, expected u16 at line 1 column 110)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[["r1"]]})",
       R"(invalid length 2, expected struct RelayEntry with 5 elements at line 1 column 63)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[["r1","eu",[],[],null,"extra"]]})",
       R"(trailing characters at line 1 column 80)"},
      {"\xEF""\xBB""\xBF""{\"server_public_key\":\"k\",\"desired_region\":\"eu\",\"relays\":[]}",
       R"(expected value at line 1 column 1)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[]} x)",
       R"(trailing characters at line 1 column 61)"},
      {R"([])",
       R"(invalid type: sequence, expected struct ClientConfigFile at line 1 column 0)"},
      {R"()",
       R"(EOF while parsing a value at line 1 column 0)"},
      {"{\n  \"server_public_key\": \"k\",\n  \"desired_region\": \"eu\",\n  \"relays\": [\n    {\"id\": \"r1\", \"endpoints\": [{\"ip\": \"10.0.0.1\", \"port\": 443, \"transport\": \"tls\", \"cert_hash\": \"ab\"}]}\n  ]\n}\n",
       R"(unknown variant `tls`, expected `wss` or `grpc` at line 5 column 81)"},
      {"{\n  \"server_public_key\": \"k\",\n  \"relays\": []\n}",
       R"(missing field `desired_region` at line 4 column 1)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[],"mgmt_endpoints":[{"ip":"10.0.0.2","cert_hash":"cd"}]}]})",
       R"(missing field `port` at line 1 column 135)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[],"mgmt_endpoints":[["10.0.0.2",8443]]}]})",
       R"(invalid length 2, expected struct MgmtEndpoint with 4 elements at line 1 column 118)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[{"id":"r1","endpoints":[["10.0.0.1",443,"wss"]]}]})",
       R"(invalid length 3, expected struct Endpoint with 6 elements at line 1 column 103)"},
      {"{\"server_public_key\":\"\xFF""\",\"desired_region\":\"eu\",\"relays\":[]}",
       R"(invalid unicode code point at line 1 column 24)"},
      {R"({"Server_public_key":"k","desired_region":"eu","relays":[]})",
       R"(missing field `server_public_key` at line 1 column 59)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":5})",
       R"(invalid type: integer `5`, expected a sequence at line 1 column 57)"},
      {R"({"server_public_key":"k","desired_region":"eu","relays":[5]})",
       R"(invalid type: integer `5`, expected struct RelayEntry at line 1 column 58)"},
      // Strings that are skipped must hold UTF-8 too.
      {"{\"x\":\"\xC3\",\"server_public_key\":\"k\",\"desired_region\":\"eu\",\"relays\":[]}",
       R"(invalid unicode code point at line 1 column 8)"},
  };
  // The input is streamed with a failure, so the failing case can be found in the output.
  for (const auto& c : cases) EXPECT_EQ(refusal_of<ClientConfigFile>(c.input), c.message) << c.input;
}

TEST(ClientConfigFile, WrittenAndReadBack) {
  // The second relay id holds a quote and non-ASCII UTF-8 bytes, which must be escaped or passed
  // through on write and come back unchanged.
  auto config = minimal(
      {RelayEntry{"r1",
                  "eu-west",
                  {Endpoint{make_address("10.0.0.1"), 443, EndpointTransport::Wss, "a.example", "front.example", "ab"},
                   Endpoint{make_address("2001:db8::1"), 8443, EndpointTransport::Grpc, {}, {}, "cd"}},
                  {MgmtEndpoint{make_address("10.0.0.9"), 9443, "m.example", "ef"}},
                  "c.example"},
       RelayEntry{"r2 \"q\" \xC3\xA9", "", {}, {}, {}}});
  // The backslash in the token must be escaped when written so that reading it back gives one
  // backslash.
  config.user_token = "tok\\en";
  config.socks5_addr = "127.0.0.1:9050";
  // 255 is the largest num_paths the reader accepts, so the round trip covers the top of its
  // range.
  config.num_paths = 255;
  auto text = json::to_json(config);
  EXPECT_EQ(json::read<ClientConfigFile>(text), config);
  // The written form has a fixed key order, includes the defaulted socks5_addr and num_paths, and
  // leaves out a user_token that is nullopt.
  EXPECT_EQ(json::to_json(minimal()),
            R"({"server_public_key":"k","desired_region":"eu","relays":[],"socks5_addr":"127.0.0.1:1080","num_paths":2})");
}

}  // namespace
}  // namespace kelvo::client
