/*
 * Maps each result code the engine returns to a fixed English message and wraps a code with its
 * message into an Error. The codes tied to storage name the state directory or the nftables table,
 * so a reader can tell which side failed. Any code the switch does not list reads "Unknown error".
 */
#include "kelvo/wfp/errors.hpp"

#include <cstdint>

namespace kelvo::wfp {

// Returns a view of a string literal, so the text outlives every call and needs no freeing.
std::string_view error_message(Result code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_DATA:
      return "The filtering engine's nftables table inet kelvo_wfp does not match its state under /run/kelvo-wfp.";
    case ERROR_WRITE_FAULT: return "The filtering engine cannot write its state under /run/kelvo-wfp.";
    case ERROR_READ_FAULT: return "The filtering engine cannot read its state under /run/kelvo-wfp.";
    case ERROR_GEN_FAILURE: return "The filtering engine cannot read or write its nftables table inet kelvo_wfp.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BAD_FILE_TYPE: return "The filtering engine's state under /run/kelvo-wfp is not a regular file.";
    case ERROR_FILE_TOO_LARGE: return "The filtering engine's state under /run/kelvo-wfp is larger than 16 MiB.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_FILE_CORRUPT: return "The filtering engine's state under /run/kelvo-wfp is corrupt.";
    case ERROR_NOT_ENOUGH_QUOTA: return "Not enough quota is available to process this command.";
    case FWP_E_FILTER_NOT_FOUND: return "The filter does not exist.";
    case FWP_E_LAYER_NOT_FOUND: return "The layer does not exist.";
    case FWP_E_PROVIDER_NOT_FOUND: return "The provider does not exist.";
    case FWP_E_SUBLAYER_NOT_FOUND: return "The sublayer does not exist.";
    case FWP_E_ALREADY_EXISTS: return "An object with that GUID or LUID already exists.";
    case FWP_E_TXN_IN_PROGRESS: return "The call is not allowed from within an explicit transaction.";
    case FWP_E_NO_TXN_IN_PROGRESS: return "The call must be made from within an explicit transaction.";
    // Reached by any value not listed above, including codes from other sources passed through
    // unchanged.
    default: return "Unknown error";
  }
}

// The code goes to Error::from_os_code as a 32-bit signed value, paired with the message
// error_message chooses for it.
Error os_error(Result code) {
  return Error::from_os_code(error_message(code), static_cast<std::int32_t>(code));
}

}  // namespace kelvo::wfp
