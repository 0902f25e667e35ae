// Feeds arbitrary bytes to the readers of every record that comes from
// outside: the configuration file and the backend's replies. A read either
// fails with an error or gives a record that, written back, reads as the
// same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvo/client/backend_records.hpp"

namespace {

template <class T>
void read_and_round_trip(std::span<const std::uint8_t> input) {
  try {
    auto record = kelvo::json::read<T>(input);
    if (kelvo::json::read<T>(kelvo::json::to_json(record)) != record) std::abort();
  } catch (const kelvo::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  read_and_round_trip<kelvo::client::ClientConfigFile>(input);
  read_and_round_trip<kelvo::client::SessionInitWire>(input);
  read_and_round_trip<kelvo::client::IssuedToken>(input);
  read_and_round_trip<kelvo::client::BurnReportResult>(input);
  return 0;
}
