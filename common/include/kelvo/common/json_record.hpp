// Descriptions of JSON records, shared by the reader and the writer.
//
// A record is a plain struct described once by specialising `Record`:
//
//   template <> struct kelvo::json::Record<RelayEntry> {
//     static constexpr std::string_view description = "struct RelayEntry";
//     static constexpr bool positional = true;  // may also be written as an array
//     static constexpr auto fields = std::tuple{
//         json::required("id", &RelayEntry::id),
//         json::defaulted("region", &RelayEntry::region),
//         json::optional("camouflage_domain", &RelayEntry::camouflage_domain)};
//   };
//
// Required fields must be present; optional fields (std::optional members) are
// empty when absent or null; defaulted fields keep the value the struct's own
// initialiser gives them when their key is absent. Fields are listed in
// declaration order: the writer writes them in that order, the positional form
// reads them in that order, and a missing required field is reported first by
// that order. Records that are read also give their `description` (named in
// the reader's errors) and whether they have the positional form; a record
// whose positional form must give every value, null for an absent optional
// one, says `static constexpr bool positional_complete = true`.
//
// An enumeration written as its variant's name is described by specialising
// `Enumeration` with its variants in order:
//
//   template <> struct kelvo::json::Enumeration<EndpointTransport> {
//     static constexpr std::array variants = {
//         Variant<EndpointTransport>{"wss", EndpointTransport::Wss}, ...};
//   };
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kelvo::json {

enum class Presence { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T, class M>
  requires is_optional<M>::value
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}

template <class T>
struct Record;

template <class T>
concept Described = requires { Record<T>::fields; };

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E>
struct Enumeration;

template <class E>
concept Enumerated = std::is_enum_v<E> && requires { Enumeration<E>::variants; };

}  // namespace kelvo::json
