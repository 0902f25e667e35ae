// The wg handler's steps before the tunnel, through the real binary, and
// Ctrl-C while the run waits for the server's credentials.
#include "kelvo/cli/wg_cmd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/wss_relay.hpp"
#include "run_cli.hpp"

namespace kelvo::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 64 copies of 'a' is valid hex of the 64-digit length the key check demands (see the "bad key"
// case), so configs built with it get past that check. GRPC_RELAY also reuses it as a cert_hash.
const std::string KEY(64, 'a');

// `relays` is spliced in as raw JSON and `extra` is appended right after it, so `extra` must begin
// with a comma, e.g. R"(,"num_paths":0)". The doubled braces are fmt's escape for literal braces.
std::string config_json(std::string relays, std::string extra = "") {
  return fmt::format(R"({{"server_public_key":"{}","user_token":"tok","desired_region":"eu","relays":{}{}}})", KEY,
                     relays, extra);
}

// One relay r1 whose only endpoint uses the grpc transport on port 1. The "every attempt failed"
// case expects the connect to reject it for having no Wss endpoint.
const std::string GRPC_RELAY = fmt::format(
    R"([{{"id":"r1","endpoints":[{{"ip":"127.0.0.1","port":1,"transport":"grpc","cert_hash":"{}"}}]}}])", KEY);

// The log lines without their time stamps, as "LEVEL target: message fields".
std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Drops everything before the first space (the time stamp), and the next line then drops the
    // padding spaces. For example, "T   INFO kelvo_cli: m" becomes "   INFO kelvo_cli: m" and then
    // "INFO kelvo_cli: m".
    auto rest = line.substr(line.find(' '));
    lines.push_back(rest.substr(rest.find_first_not_of(' ')));
  }
  return lines;
}

class WgCmdTest : public ::testing::Test {
 protected:
  // Keyed by process id so that concurrent test processes get separate directories. Every test of
  // the fixture shares it between SetUp and TearDown.
  fs::path dir = fs::temp_directory_path() / fmt::format("kelvo-wg-cmd-{}", getpid());

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    auto path = dir / name;
    // Binary mode writes bytes such as "\xff\xfe" unchanged. The temporary stream closes at the
    // end of this statement, before the path is handed out. A second call with the same name
    // overwrites the file.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

// Expected whenever a run reaches the token step without --backend-url and the config's relays
// list no mgmt endpoint.
const std::string NO_MGMT =
    "INFO kelvo_cli: No mgmt endpoints for refresh (BackendClient: no relay in the supplied list has any mgmt "
    "endpoint); using statically embedded user_token as-is";
const std::string NO_DNS = "INFO kelvo_cli: WG-mode: --wg-no-dns-proxy set, skipping local DNS forwarder";
const std::string BRINGING_UP = "INFO kelvo_cli::wg_cmd: WG-mode: bringing up kelvo session...";

// Each case runs the real binary and must exit with status 1, the exact stderr and exactly the
// listed log lines. The lists also fix the order of steps: "upstream without port" logs NO_MGMT
// before failing, so the token step precedes upstream parsing, and with --wg-no-dns-proxy the bad
// upstream "x" is never parsed.
TEST_F(WgCmdTest, StepsBeforeTheTunnelEndTheCommandWithTheirErrors) {
  struct Case {
    std::string name;
    std::string config;  // file content; empty: no file at all
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> lines;
    std::string path = "";  // the --config path instead of a file with `config`
  };
  // "no end" points at /dev/zero, an endless file, so only the 16777216-byte cap ends the read. "a
  // directory" passes the fixture's own directory.
  const std::vector<Case> cases = {
      {"missing file", "", {}, "Error: No such file or directory (os error 2)\n", {}},
      {"a directory", "", {}, "Error: Is a directory (os error 21)\n", {}, dir.string()},
      {"no end", "", {}, "Error: the config file exceeds 16777216 bytes\n", {}, "/dev/zero"},
      {"not UTF-8", "\xff\xfe", {}, "Error: stream did not contain valid UTF-8\n", {}},
      {"not a config", "{}", {}, "Error: missing field `server_public_key` at line 1 column 2\n", {}},
      {"bad pin", config_json("[]"), {"--backend-resolve", "bad"},
       "Error: --backend-resolve `bad` must be HOST:IP[:PORT]\n", {}},
      {"bad key",
       R"({"server_public_key":"zz","user_token":"tok","desired_region":"eu","relays":[]})",
       {},
       "Error: server_public_key must be 64 hex chars (32 bytes), got 2\n",
       {}},
      {"socks host name", config_json("[]", R"(,"socks5_addr":"localhost:1080")"), {},
       "Error: invalid socket address syntax\n", {}},
      {"upstream without port", config_json("[]"), {"--wg-dns-upstream", "1.1.1.1"},
       "Error: invalid --wg-dns-upstream 1.1.1.1\n\nCaused by:\n    invalid socket address syntax\n", {NO_MGMT}},
      {"no relay, upstream not looked at", config_json("[]"),
       {"--wg-no-dns-proxy", "--wg-dns-upstream", "x", "--front-sni", "front.example"},
       "Error: kelvo handshake\n\nCaused by:\n    Failed to connect to any relay\n",
       {"INFO kelvo_cli: domain-fronting active fs=front.example", NO_MGMT, NO_DNS, BRINGING_UP}},
      {"no path", config_json(GRPC_RELAY, R"(,"num_paths":0)"), {"--wg-no-dns-proxy"},
       "Error: kelvo handshake\n\nCaused by:\n    Failed to connect to any relay\n", {NO_MGMT, NO_DNS, BRINGING_UP}},
      {"every attempt failed", config_json(GRPC_RELAY), {"--wg-no-dns-proxy"},
       "Error: kelvo handshake\n\nCaused by:\n    Failed to connect to any relay (1 attempt failed): r1 => relay r1 "
       "has no endpoints with supported transports (Wss)\n",
       {NO_MGMT, NO_DNS, BRINGING_UP,
        "WARN kelvo_client::connection: Path 0 failed to connect to relay r1: relay r1 has no endpoints with "
        "supported transports (Wss)"}},
  };
  for (const auto& c : cases) {
    // An explicit path wins. An empty config points at absent.json, which is never created.
    // Otherwise the content is written to config.json, so each later case overwrites the earlier
    // one's file.
    std::string path = !c.path.empty()     ? c.path
                       : c.config.empty() ? (dir / "absent.json").string()
                                          : file("config.json", c.config);
    std::vector<std::string> args = {"wg", "--config", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = testing::run_cli(args);
    // Streaming the case name labels each failed expectation with its case.
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(log_lines(result.out), c.lines) << c.name;
  }
}

TEST_F(WgCmdTest, AFailingSessionInitEndsTheCommand) {
  auto result = testing::run_cli({"wg", "--config", file("config.json", config_json("[]")), "--wg-no-dns-proxy",
                                  "--backend-url", "http://127.0.0.1:1///", "--backend-resolve",
                                  "api.example:127.0.0.1:8443"});
  EXPECT_EQ(result.status, 1);
  // Compared as a prefix only, because the rest is the connect failure's own text.
  const std::string head = "Error: POST http://127.0.0.1:1/v2/session/init\n\nCaused by:\n    Failed to connect to ";
  EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
  EXPECT_EQ(log_lines(result.out),
            std::vector<std::string>{"INFO kelvo_cli: backend-resolve override host=api.example addr=127.0.0.1:8443"});
}

// A relay that takes the session's paths but never sends credentials.
struct SilentRelay {
  // With echo off, the relay accepts the paths but sends nothing back, so no credentials ever
  // arrive.
  static test_support::WssRelayOptions quiet() {
    test_support::WssRelayOptions options;
    options.echo = false;
    return options;
  }
  // Declared before `server`, which is built from it; the members are initialized in this
  // declaration order.
  test_support::TestCert cert = test_support::make_cert();
  test_support::WssRelayServer server{cert, quiet()};
  // A single wss endpoint at the server's real port, pinned to the test certificate's hash, so the
  // path connect can succeed.
  std::string relays() const {
    return fmt::format(
        R"([{{"id":"r1","endpoints":[{{"ip":"127.0.0.1","port":{},"transport":"wss","cert_hash":"{}"}}]}}])",
        server.port(), cert.sha256_hex);
  }
};

TEST_F(WgCmdTest, NoCredentialsInTimeEndTheRun) {
  SilentRelay relay;
  auto result = testing::run_cli({"wg", "--config", file("config.json", config_json(relay.relays())),
                                  "--wg-no-dns-proxy", "--wg-creds-timeout-secs", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: WG credentials handshake\n\nCaused by:\n    timed out after 1s waiting for WG credentials from "
            "server\n");
  auto lines = log_lines(result.out);
  // ASSERT stops the test before the indexing below if the count differs.
  ASSERT_EQ(lines.size(), 7u) << result.out;
  // rfind(prefix, 0) == 0 is a starts-with test. Only prefixes are checked because these lines end
  // in ids and timings that vary.
  EXPECT_EQ(lines[4].rfind("INFO kelvo_client::connection: Path connected (first-success) path_id=0 in_flight=0 ", 0),
            0u);
  EXPECT_EQ(lines[5].rfind("INFO kelvo_client::wg_mode: WG-mode kelvo session up session=[", 0), 0u);
  EXPECT_EQ(lines[6].rfind("INFO kelvo_cli::wg_cmd: WG-mode: kelvo session up \u2014 waiting for server "
                           "credentials phase_ms=",
                           0),
            0u);
}

// Once a log line holds `ready`, Ctrl-C: delivered to the thread that runs
// the command (the workers take no signals), like Ctrl-C to the program's
// main thread. The signal stays blocked on the calling thread until
// `unblock_ctrl_c`. False when the line never came.
bool ctrl_c_after(test_support::LogCapture& logs, std::string_view ready) {
  auto seen = [&] {
    for (const auto& line : logs.lines())
      if (line.find(ready) != std::string::npos) return true;
    return false;
  };
  // Polls at most 400 times at 50 ms, about 20 s in total.
  for (int i = 0; i < 400 && !seen(); ++i) std::this_thread::sleep_for(50ms);
  if (!seen()) return false;
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Blocked here first so that the process-directed signal sent next is not taken by this polling
  // thread.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  kill(getpid(), SIGINT);
  return true;
}

// Called at the end of each Ctrl-C test, after the command's wait has ended, so the block does not
// carry over to later tests on this thread.
void unblock_ctrl_c() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

TEST_F(WgCmdTest, CtrlCWhileWaitingForCredentialsEndsWithSuccess) {
  SilentRelay relay;
  WgArgs args;
  args.config = file("config.json", config_json(relay.relays()));
  args.wg_no_dns_proxy = true;
  // 600 s is far beyond the 20 s wait below, so only the Ctrl-C can end the run in time.
  args.wg_creds_timeout_secs = 600;

  test_support::LogCapture logs;
  // Stopped, never torn down: the session's I/O loop, like in the program,
  // ends only with the process, and its frame is not unwound.
  Runtime& runtime = *new Runtime(2);
  // block_on runs on a separate thread, the one meant to get the signal, while this thread watches
  // the logs.
  auto done = std::async(std::launch::async, [&] {
    // The coroutine takes its WgArgs by value, so it owns its own copy of `args`. The bool result
    // only gives block_on a value.
    runtime.block_on([](WgArgs a) -> asio::awaitable<bool> {
      co_await cmd_wg(std::move(a));
      co_return true;
    }(args));
  });
  ASSERT_TRUE(ctrl_c_after(logs, "waiting for server credentials"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // get() rethrows any exception thrown on the block_on thread, so an error from cmd_wg would
  // surface here.
  done.get();  // no error
  auto lines = logs.lines();
  EXPECT_EQ(lines.back(), "INFO kelvo_cli: Ctrl-C received, shutting down WG mode");
  unblock_ctrl_c();
  runtime.shutdown();
}

// A run goes on until it next waits: what it logs meanwhile comes before the
// Ctrl-C line, never after it.
TEST_F(WgCmdTest, NothingOfTheRunFollowsTheCtrlCLine) {
  test_support::LogCapture logs;
  Runtime runtime(2);
  auto run = []() -> asio::awaitable<void> {
    // The hour-long timer can only end early through cancellation. as_tuple turns the cancellation
    // error into a value instead of a throw, so the run goes on to its second log line.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    KLOG_INFO("kelvo_cli::wg_cmd", "run waiting");
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    KLOG_INFO("kelvo_cli::wg_cmd", "run still going");
  };
  auto done = std::async(std::launch::async, [&] {
    runtime.block_on([](asio::awaitable<void> r) -> asio::awaitable<bool> {
      co_await wait_wg_or_ctrl_c(std::move(r), SIGINT);
      co_return true;
    }(run()));
  });
  ASSERT_TRUE(ctrl_c_after(logs, "run waiting"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  // "run still going" is logged before the Ctrl-C line, which shows the run finishes its step
  // before the shutdown line is written.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO kelvo_cli::wg_cmd: run waiting",
                                                    "INFO kelvo_cli::wg_cmd: run still going",
                                                    "INFO kelvo_cli: Ctrl-C received, shutting down WG mode"}));
  unblock_ctrl_c();
  runtime.shutdown();
}

TEST_F(WgCmdTest, WithoutACtrlCListenerOnlyTheRunEndsTheWait) {
  test_support::LogCapture logs;
  Runtime runtime(2);
  auto run = []() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
    co_await later.async_wait(asio::use_awaitable);
    // Thrown after 200 ms. With no listener, this failure is the only way the wait can end.
    throw Error("the run failed");
  };
  // block_on runs on this thread, and the run's Error propagates out of it.
  try {
    runtime.block_on([](asio::awaitable<void> r) -> asio::awaitable<bool> {
      co_await wait_wg_or_ctrl_c(std::move(r), NSIG);  // no such signal: the listener cannot be installed
      co_return true;
    }(run()));
    // Reached only if block_on returned normally.
    ADD_FAILURE() << "the wait ended with success";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the run failed");
  }
  // NSIG is one past the highest signal number, so installing the listener fails with EINVAL (os
  // error 22). That failure is logged, and it does not end the wait.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"ERROR kelvo_cli: Ctrl-C listener failed: Invalid argument (os error 22)"});
  runtime.shutdown();
}

}  // namespace
}  // namespace kelvo::cli
