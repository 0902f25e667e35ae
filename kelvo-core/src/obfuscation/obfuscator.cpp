#include "kelvo/core/obfuscation/obfuscator.hpp"

#include <cstring>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/core/crypto.hpp"

namespace kelvo::core {

FnInitor new_fn_initor() {
  FnInitor init;
  std::iota(init.substitution_table.begin(), init.substitution_table.end(), 0);
  for (std::size_t n = 256; n >= 2; --n) {
    std::uint64_t r = 0;
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    std::swap(init.substitution_table[n - 1], init.substitution_table[r % n]);
  }
  fill_random(std::span(&init.random_value, 1));
  return init;
}

std::vector<Bytes> derive_layer_keys(std::span<const std::uint8_t> key, std::size_t layers) {
  std::vector<Bytes> keys(layers, Bytes(key.size()));
  for (std::size_t j = 0; j < layers; ++j) {
    const auto offset = static_cast<std::uint8_t>(j * LAYER_KEY_MULTIPLIER);
    for (std::size_t i = 0; i < key.size(); ++i) {
      keys[j][i] = static_cast<std::uint8_t>(key[i] + offset + i);
    }
  }
  return keys;
}

Obfuscator::Obfuscator(ObfuscationParams params)
    : params_(std::move(params)), layer_keys_(derive_layer_keys(params_.key, params_.layers)) {
  streams_.reserve(layer_keys_.size());
  for (const auto& k : layer_keys_) streams_.emplace_back(k);
  inverse_substitution_ = inverse_table(params_.fn_initor.substitution_table);
  for (std::size_t p = 0; p < params_.function_combo.size(); ++p) {
    const std::size_t f = params_.function_combo[p];
    if (f >= FUNCTION_COUNT) continue;  // unknown indices are skipped but keep their position
    if (layer_keys_.empty()) throw Error("obfuscation parameters have no layer key");
    const std::size_t layer = p % layer_keys_.size();
    if (uses_layer_key(f) && params_.key.empty()) {
      throw Error(fmt::format("obfuscation function {} needs a non-empty layer key", f));
    }
    steps_.push_back({f, layer});
  }
}

void Obfuscator::run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool forward) const {
  if (steps_.empty()) {
    if (!in.empty() && in.data() != out.data()) std::memcpy(out.data(), in.data(), in.size());
    return;
  }
  // Each step reads one buffer and writes the other; the scratch buffer is
  // kept per thread so a packet costs no allocation for it.
  const std::size_t count = steps_.size();
  const bool in_place = in.data() == out.data();
  thread_local Bytes scratch;
  if ((count > 1 || in_place) && scratch.size() < in.size()) scratch.resize(in.size());
  const std::span<std::uint8_t> tmp(scratch.data(), count > 1 || in_place ? in.size() : 0);
  std::span<const std::uint8_t> src = in;
  // The last step writes into `out` and the ones before alternate, so that
  // each reads what the previous one wrote; in place, an odd chain would
  // have its first step write over what it reads, so it starts from a copy.
  if (in_place && count % 2 == 1 && !in.empty()) {
    std::memcpy(tmp.data(), in.data(), in.size());
    src = tmp;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Step& step = steps_[forward ? k : count - 1 - k];
    const std::span<std::uint8_t> dst = (count - 1 - k) % 2 == 0 ? out : tmp;
    run_transform(step.function, forward, src, dst,
                  LayerMaterial{streams_[step.layer], params_.fn_initor, inverse_substitution_});
    src = dst;
  }
}

bool obfuscate_in_place(const Obfuscator& obfuscator, PacketBuffer& packet) {
  std::uint8_t u = 0;
  fill_random(std::span(&u, 1));
  const unsigned bound = std::max<unsigned>(obfuscator.params_.max_padding, 1);
  const auto pad = static_cast<std::uint8_t>(u % bound + 1);
  if (packet.headroom() < 1 || packet.tailroom() < pad) return false;
  obfuscator.run(packet.data(), packet.data(), true);
  *packet.prepend(1) = pad;
  fill_random(std::span(packet.append(pad), pad));
  return true;
}

bool deobfuscate_in_place(const Obfuscator& obfuscator, PacketBuffer& body) {
  if (body.size() <= 1) return false;
  const std::size_t pad = body.data()[0];
  if (pad > body.size() - 1) return false;
  body.consume(1);
  body.truncate(pad);
  obfuscator.run(body.data(), body.data(), false);
  return true;
}

}  // namespace kelvo::core
