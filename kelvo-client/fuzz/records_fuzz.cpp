// Feeds arbitrary bytes to the readers of every record that comes from
// outside: the configuration file and the backend's replies. A read either
// fails with an error or gives a record that, written back, reads as the
// same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvo/backend/backend_records.hpp"
#include "kelvo/client/config.hpp"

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
  read_and_round_trip<kelvo::backend::SessionInitWire>(input);
  read_and_round_trip<kelvo::backend::IssuedToken>(input);
  read_and_round_trip<kelvo::backend::BurnReportResult>(input);
  return 0;
}
