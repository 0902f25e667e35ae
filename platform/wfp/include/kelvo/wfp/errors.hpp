// The result codes of the filtering engine and of the interface-alias lookup,
// with the text an error for each code shows: the system's message, except
// for the faults of this layer's own state and table, whose text names what
// failed and where.
#pragma once

#include <string_view>

#include "kelvo/common/error.hpp"
#include "kelvo/wfp/fwpm.hpp"

namespace kelvo::wfp {

inline constexpr Result ERROR_SUCCESS = 0;
inline constexpr Result ERROR_ACCESS_DENIED = 5;
inline constexpr Result ERROR_INVALID_HANDLE = 6;
inline constexpr Result ERROR_INVALID_DATA = 13;
inline constexpr Result ERROR_WRITE_FAULT = 29;
inline constexpr Result ERROR_READ_FAULT = 30;
inline constexpr Result ERROR_GEN_FAILURE = 31;
inline constexpr Result ERROR_NOT_SUPPORTED = 50;
inline constexpr Result ERROR_INVALID_PARAMETER = 87;
inline constexpr Result ERROR_BAD_FILE_TYPE = 222;
inline constexpr Result ERROR_FILE_TOO_LARGE = 223;
inline constexpr Result ERROR_NO_MORE_ITEMS = 259;
inline constexpr Result ERROR_FILE_CORRUPT = 1392;
inline constexpr Result ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr Result FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr Result FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr Result FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr Result FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr Result FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr Result FWP_E_TXN_IN_PROGRESS = 0x8032000C;
inline constexpr Result FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;

// The message of a code, or "Unknown error" for a code the engine never returns.
std::string_view error_message(Result code);

// The operating-system error for `code`: "<message> (os error N)", N being the
// code read as a signed 32-bit number, as the platform's error type shows it.
Error os_error(Result code);

}  // namespace kelvo::wfp
