/*
 * Maps each WgError to its enumerator's name.
 */
#include "kelvo/wireguard/result.hpp"

namespace kelvo::wireguard {

std::string_view wg_error_name(WgError error) {
  switch (error) {
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::WrongKey: return "WrongKey";
    case WgError::ReplayedTimestamp: return "ReplayedTimestamp";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::NoCurrentSession: return "NoCurrentSession";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::ReplayedCounter: return "ReplayedCounter";
    case WgError::ConnectionExpired: return "ConnectionExpired";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to WgError;
  // with no default case, compilers can warn when an enumerator is missing from the switch.
  return "Unknown";
}

}  // namespace kelvo::wireguard
