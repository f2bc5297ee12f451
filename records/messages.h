// The reading messages, one function per kind of failure, worded exactly as
// the front end receives them inside argument errors.
//
// A message names what was found ({unexpected}, from describe) and what the
// reader wanted ({expected}: a kind's text such as "a string" or "u32", or
// one of the record texts below).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "records/json_node.h"

namespace qm::records {

// {unexpected}: "unit value", "boolean `true`", "integer `-1`", "floating
// point `2.0`", "string \"..\"" (quotes, backslashes and control characters
// escaped), "sequence" or "map".
std::string describe(const JsonNode& value);
// {unexpected} without the value itself: "unit value", "boolean",
// "integer", "floating point", "string", "sequence" or "map".
std::string_view kind_of(const JsonNode& value);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" (an integer out of range).
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "missing field `{field}`"
std::string missing_field(std::string_view field);
// "duplicate field `{field}`"
std::string duplicate_field(std::string_view field);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `{word}`, expected {words}"
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// {words}: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string words_text(std::span<const std::string_view> words);

// {expected} texts of records.
std::string struct_text(std::string_view type);                      // struct T
std::string struct_text(std::string_view type, std::size_t fields);  // struct T with N elements
std::string struct_variant_text(std::string_view type,
                                std::string_view variant);  // struct variant T::V
std::string struct_variant_text(std::string_view type, std::string_view variant,
                                std::size_t fields);
std::string tagged_enum_text(std::string_view type);  // internally tagged enum T

inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kMapWithSingleKey = "map with a single key";

// Command argument errors.
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_required_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);

}  // namespace qm::records
