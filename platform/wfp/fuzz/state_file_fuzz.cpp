// Whatever stands in the filtering engine's state file: the reader either
// refuses it or gives a state that, saved again, reads back as the same
// state, within the engine's rule limit and with rules it can render, and
// that the engine can go on with: a filter added to it and saved reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/wfp/engine_state.hpp"
#include "kelvo/wfp/errors.hpp"
#include "kelvo/wfp/nft_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::wfp;
  auto state = load_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string saved = save_state(*state);
  const auto again = load_state(saved);
  if (!again || save_state(*again) != saved) std::abort();
  std::size_t rules = 0;
  for (const auto& f : state->filters) rules += rule_count(f);
  if (rules > MAX_RULES) std::abort();
  rules_script(*state);

  if (state->sublayers.empty()) return 0;
  Filter f;
  f.display_data = {u"added", nullptr};
  f.layer_key = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  f.sublayer_key = state->sublayers.front().key;
  f.weight.type = FWP_UINT8;
  f.action.type = FWP_ACTION_BLOCK;
  if (add_filter(*state, f, nullptr) == ERROR_SUCCESS && !load_state(save_state(*state))) std::abort();
  return 0;
}
