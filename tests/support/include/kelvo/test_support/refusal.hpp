// Table rows for reader refusals: the input and the whole message it gives.
#pragma once

#include <string>
#include <string_view>

#include "kelvo/common/error.hpp"
#include "kelvo/common/json_read.hpp"

namespace kelvo::test_support {

struct Refusal {
  std::string input;
  std::string message;
};

template <class T>
std::string refusal_of(std::string_view input) {
  try {
    json::read<T>(input);
  } catch (const Error& e) {
    return e.message();
  }
  return "read without error";
}

}  // namespace kelvo::test_support
