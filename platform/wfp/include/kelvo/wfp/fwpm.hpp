// The filtering engine the firewall commands program against: engine
// sessions, transactions, providers, sublayers, filters with their
// conditions, paged filter enumeration, and the interface-alias lookup.
//
// On this system the engine is ours: one engine per network namespace, its
// objects kept under /run (they outlive the process, not a reboot) and its
// filters enforced by one nftables table of its own (nft_rules.hpp), rewritten
// at every commit. Every call returns a result code of errors.hpp; 0 is success.
//
// What the engine holds and how it decides:
// - A filter belongs to a layer (the connect stage of IPv4 or of IPv6: the
//   host's connections, TCP, UDP or ICMP), a sublayer and optionally a
//   provider. It judges every packet of every connection, both ways, from the
//   commit that adds it on, connections already open included (ICMP errors
//   and neighbour discovery aside); the remote end is what a packet is sent
//   to or received from. Its conditions must all hold, except that several
//   conditions on one field are alternatives. Within a sublayer the filter of highest
//   weight that matches decides (permit or block; equal weights in the order
//   of addition); a block decided in any sublayer wins over a permit of another.
// - Changes happen inside a transaction, which holds the engine's exclusive
//   lock from begin to commit or abort; nothing of an aborted transaction
//   remains, and a crash leaves the engine as before or after the commit.
// - Every call but open, close and begin needs an open transaction.
// - Opening needs CAP_NET_ADMIN and access to the engine's state directory.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace kelvo::wfp {

using Result = std::uint32_t;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  auto operator<=>(const Guid&) const = default;
};

// Texts are NUL-terminated UTF-16; a null description is an empty one.
struct DisplayData {
  const char16_t* name = nullptr;
  const char16_t* description = nullptr;
};

struct ByteBlob {
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
};

// Local engine only, not dynamic: objects outlive the session.
struct Session {
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

struct Provider {
  Guid provider_key;
  DisplayData display_data;
  std::uint32_t flags = 0;
  ByteBlob provider_data;
  const char16_t* service_name = nullptr;
};

struct Sublayer {
  Guid sublayer_key;
  DisplayData display_data;
  std::uint32_t flags = 0;
  const Guid* provider_key = nullptr;
  ByteBlob provider_data;
  std::uint16_t weight = 0;
};

enum DataType : std::uint32_t { FWP_EMPTY = 0, FWP_UINT8, FWP_UINT16, FWP_UINT64, FWP_V4_ADDR_MASK };

// Both in host byte order: the first octet of the dotted quad is the most significant byte.
struct V4AddrAndMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
};

struct Value {
  DataType type = FWP_EMPTY;
  union {
    std::uint8_t uint8;
    std::uint16_t uint16;
    const std::uint64_t* uint64;
  };
};

struct ConditionValue {
  DataType type = FWP_EMPTY;
  union {
    std::uint8_t uint8;
    std::uint16_t uint16;
    const std::uint64_t* uint64;
    const V4AddrAndMask* v4_addr_mask;
  };
};

enum MatchType : std::uint32_t { FWP_MATCH_EQUAL = 0 };

struct FilterCondition {
  Guid field_key;
  MatchType match_type = FWP_MATCH_EQUAL;
  ConditionValue condition_value;
};

enum ActionType : std::uint32_t { FWP_ACTION_BLOCK = 1, FWP_ACTION_PERMIT = 2 };

struct Action {
  ActionType type = FWP_ACTION_BLOCK;
  Guid filter_type;  // no filter type: all zero
};

struct Filter {
  Guid filter_key;  // all zero: the engine assigns one
  DisplayData display_data;
  std::uint32_t flags = 0;
  const Guid* provider_key = nullptr;
  ByteBlob provider_data;
  Guid layer_key;
  Guid sublayer_key;
  Value weight;  // FWP_UINT8
  std::uint32_t num_filter_conditions = 0;
  const FilterCondition* filter_condition = nullptr;
  Action action;
  std::uint64_t raw_context = 0;
  std::uint64_t filter_id = 0;  // set by the engine
};

// Layers: the connect stage of IPv4 and of IPv6.
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V4{0x9a1c196b, 0x4719, 0x479a, {0xb3, 0xf4, 0x95, 0xb4, 0x6c, 0xc5, 0x09, 0x85}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V6{0x849a687e, 0x2ab1, 0x48ef, {0x9b, 0x1c, 0x4f, 0x60, 0x86, 0x33, 0x34, 0xe7}};

// Condition fields and the value kinds each takes.
// The interface the connection leaves through: FWP_UINT64, its LUID.
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_INTERFACE{0x1aa33ad3, 0x131d, 0x4d24, {0x86, 0x5b, 0x7b, 0x72, 0xfd, 0x1c, 0x8e, 0xfe}};
// The destination: FWP_V4_ADDR_MASK, at the IPv4 layer; it matches when the
// destination and the address agree on every bit of the mask.
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_ADDRESS{0x7e4465b8, 0x9872, 0x49de, {0xbd, 0xe7, 0xe5, 0x0f, 0x5c, 0x8f, 0xbd, 0xd2}};
// The IP protocol number: FWP_UINT8.
inline constexpr Guid FWPM_CONDITION_IP_PROTOCOL{0x9837e0f8, 0xbb20, 0x46e2, {0x92, 0x55, 0xf2, 0xcd, 0xf5, 0xd0, 0x4e, 0x93}};
// The destination port: FWP_UINT16; only protocols with ports (TCP, UDP,
// UDP-Lite, SCTP, DCCP) have one.
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_PORT{0x17a2b1f5, 0x460d, 0x4fc1, {0xa8, 0x61, 0xec, 0x44, 0x6b, 0x9c, 0x1a, 0x68}};

struct Engine;
using EngineHandle = Engine*;
struct FilterEnum;
using EnumHandle = FilterEnum*;
struct FilterEnumTemplate;  // none is supported: pass null for every filter

// `server_name` null (the local engine), `authn_service` RPC_C_AUTHN_DEFAULT,
// `auth_identity` null; `session` null or with no flags.
Result FwpmEngineOpen0(const char16_t* server_name, std::uint32_t authn_service, const void* auth_identity,
                       const Session* session, EngineHandle* engine_handle);
// Aborts a transaction still open.
Result FwpmEngineClose0(EngineHandle engine_handle);

Result FwpmTransactionBegin0(EngineHandle engine_handle, std::uint32_t flags);
// A failing commit ends the transaction with nothing of it applied.
Result FwpmTransactionCommit0(EngineHandle engine_handle);
Result FwpmTransactionAbort0(EngineHandle engine_handle);

// Security descriptors are not supported: pass null.
Result FwpmProviderAdd0(EngineHandle engine_handle, const Provider* provider, const void* sd);
Result FwpmSubLayerAdd0(EngineHandle engine_handle, const Sublayer* sublayer, const void* sd);
// `id`, when not null, receives the new filter's id.
Result FwpmFilterAdd0(EngineHandle engine_handle, const Filter* filter, const void* sd, std::uint64_t* id);
Result FwpmFilterDeleteById0(EngineHandle engine_handle, std::uint64_t id);

// The filters as they stand when the handle is made, in order of addition.
Result FwpmFilterCreateEnumHandle0(EngineHandle engine_handle, const FilterEnumTemplate* enum_template,
                                   EnumHandle* enum_handle);
// The next page of at most `num_entries_requested` filters; none once all
// were handed out. A page with entries is freed with FwpmFreeMemory0.
Result FwpmFilterEnum0(EngineHandle engine_handle, EnumHandle enum_handle, std::uint32_t num_entries_requested,
                       Filter*** entries, std::uint32_t* num_entries_returned);
Result FwpmFilterDestroyEnumHandle0(EngineHandle engine_handle, EnumHandle enum_handle);
// Frees what the engine handed out and sets `*p` to null.
void FwpmFreeMemory0(void** p);

// An interface of the calling thread's network namespace; its LUID carries
// the interface index in bits 24 to 47.
struct NetLuid {
  std::uint64_t value = 0;
};
Result ConvertInterfaceAliasToLuid(const char16_t* interface_alias, NetLuid* interface_luid);

}  // namespace kelvo::wfp
