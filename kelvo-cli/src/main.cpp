// kelvo-cli: the process entry. Builds the runtime, runs the main body on the
// main thread, and turns its result into the exit status.
#include <openssl/ssl.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>

#include "kelvo/cli/bench.hpp"
#include "kelvo/cli/cli.hpp"
#include "kelvo/cli/dns_leak_block_cmd.hpp"
#include "kelvo/cli/keygen.hpp"
#include "kelvo/cli/killswitch_cmd.hpp"
#include "kelvo/cli/prewarm.hpp"
#include "kelvo/cli/probe.hpp"
#include "kelvo/cli/wg_cmd.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace kelvo::cli;


asio::awaitable<void> dispatch(Commands command) {
  if (auto* c = std::get_if<commands::Probe>(&command)) {
    co_await cmd_probe(std::move(c->relay), c->timeout);
  } else if (auto* c = std::get_if<commands::Bench>(&command)) {
    cmd_bench(c->rounds, c->size);
  } else if (auto* c = std::get_if<commands::Keygen>(&command)) {
    cmd_keygen(c->output);
  } else if (auto* c = std::get_if<commands::Wg>(&command)) {
    co_await cmd_wg(std::move(c->args));
  } else if (auto* c = std::get_if<commands::Killswitch>(&command)) {
    run_killswitch(std::move(c->cmd));
  } else if (auto* c = std::get_if<commands::DnsLeakBlock>(&command)) {
    run_dns_leak_block(std::move(c->cmd));
  } else if (auto* c = std::get_if<commands::WgPrewarm>(&command)) {
    co_await cmd_wg_prewarm(std::move(c->wg_tun_name));
  }
}

// The handler's error, kept apart from internal failures.
struct HandlerResult {
  std::optional<kelvo::Error> error;
};

asio::awaitable<HandlerResult> cli_main(int argc, char** argv) {
  // The TLS library's default primitives serve every configuration that
  // does not bring its own; a failure here changes nothing for the run.
  OPENSSL_init_ssl(0, nullptr);
  Cli cli = parse_cli(argc, argv);
  kelvo::log::init_logging(cli.verbose);
  try {
    co_await dispatch(std::move(cli.command));
  } catch (const kelvo::Error& e) {
    co_return HandlerResult{e};
  }
  co_return HandlerResult{};
}

void write_stderr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the output that has gone makes writes fail instead of
  // ending the process (and a tunnel with it).
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  std::optional<kelvo::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }

  int status = 0;
  try {
    HandlerResult result = runtime->block_on(cli_main(argc, argv));
    if (result.error) {
      std::fflush(stdout);
      write_stderr(kelvo::format_error_report(*result.error));
      status = 1;
    }
  } catch (const std::exception& e) {
    write_stderr(std::string("kelvo-cli: internal error: ") + e.what() + "\n");
    status = 101;
  } catch (...) {
    write_stderr("kelvo-cli: internal error\n");
    status = 101;
  }
  std::fflush(stdout);
  runtime->shutdown();
  // Tasks still running (a wg run's I/O loop, paths and pumps) end with the
  // process. Their frames are not unwound: the pool would destroy them after
  // its channel service has dropped their pending operations, and a channel
  // touched then crashes.
#if defined(__SANITIZE_ADDRESS__)
  // The leak check would run at exit(), which _Exit skips; here the runtime
  // and what the tasks hold are still reachable.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
