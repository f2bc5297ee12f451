// What a paired host answers, read strictly: the reply records of the head,
// list and space routes, the body of a 404 or another refusal, and the
// identity marker as a host keeps it. Every reader takes the host's bytes as
// they came, so each is a fuzz target's entry (fuzz/host_replies_fuzz.cc).
//
// A reply record is one JSON object (members it does not name ignored) or
// the array of its members in order; a repeated member, a missing required
// one, a value of the wrong type, nesting past the usual limit or anything
// but white space after the value makes it unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "records/record.h"

namespace qm {

struct HeadReply {
  bool present = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lower-case hex SHA-256 of the stored bytes

  static constexpr auto kRecord = records::record<HeadReply>(
      "HeadReply", records::field("present", &HeadReply::present),
      records::optional("size", &HeadReply::size), records::optional("sha256", &HeadReply::sha256));
};

struct MetaReply {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;

  static constexpr auto kRecord = records::record<MetaReply>(
      "MetaReply", records::field("key", &MetaReply::key), records::field("size", &MetaReply::size),
      records::optional("sha256", &MetaReply::sha256));
};

struct ListReply {
  std::vector<MetaReply> objects;

  static constexpr auto kRecord =
      records::record<ListReply>("ListReply", records::field("objects", &ListReply::objects));
};

struct SpaceReply {
  std::uint64_t available = 0;  // bytes the host can still take
  std::uint64_t reserved = 0;   // 0 when the host does not say

  static constexpr auto kRecord =
      records::record<SpaceReply>("SpaceReply", records::field("available", &SpaceReply::available),
                                  records::defaulted("reserved", &SpaceReply::reserved));
};

// The body of a refusal, as far as this client reads it: its `code` and
// the figures a host sends with 507, the bytes the request needed and those
// it could have had, and what it was short of ("file_entries" when a write
// failed for want of room the figures cover), each when present.
struct RefusalReply {
  std::optional<std::string> code;
  std::optional<std::uint64_t> required;
  std::optional<std::uint64_t> available;
  std::optional<std::string> short_of;

  static constexpr auto kRecord =
      records::record<RefusalReply>("RefusalReply", records::optional("code", &RefusalReply::code),
                                    records::optional("required", &RefusalReply::required),
                                    records::optional("available", &RefusalReply::available),
                                    records::optional("short_of", &RefusalReply::short_of));
};

// The code of a pairing the host could not record (host_pairings.h).
inline constexpr std::string_view kPairingNotRecorded = "pairing_not_recorded";

namespace host_replies {

// Each reply, or none when it does not read as its record.
std::optional<HeadReply> read_head(std::span<const std::uint8_t> body);
std::optional<ListReply> read_list(std::span<const std::uint8_t> body);
std::optional<SpaceReply> read_space(std::span<const std::uint8_t> body);

// Whether a 404's body says the object is missing: a JSON object (not the
// array form) whose member `code` is the text "object_missing".
bool says_object_missing(std::span<const std::uint8_t> body);

// A refusal's body: a JSON object (not the array form); none when it does
// not read so.
std::optional<RefusalReply> read_refusal(std::span<const std::uint8_t> body);

// The destination id of a host's marker (DestinationMarker::read, then an
// empty id refused with "the marker carries an empty destination id"). Every
// refusal is DestinationMarkerMalformed.
SvcResult<std::string> read_marker(std::span<const std::uint8_t> bytes);

// The list route's body: {"prefix":<the prefix as a JSON string>}, compact.
std::string list_body(std::string_view prefix);

}  // namespace host_replies
}  // namespace qm
