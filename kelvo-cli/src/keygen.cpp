#include "kelvo/cli/keygen.hpp"

#include "kelvo/common/error.hpp"

namespace kelvo::cli {

void cmd_keygen(const std::filesystem::path&) {
  throw Error("`keygen` is not built yet");
}

}  // namespace kelvo::cli
