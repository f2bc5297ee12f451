/*
 * Turns the raw bytes of a host's reply into typed records, or into nothing when they do not read.
 * The readers first view the bytes as text without copying; head, list and space replies then take
 * either record form, while refusals and 404 bodies are read as objects only. The marker reader
 * returns an error with its reason instead of an empty optional.
 */
#include "backup/transport/host_replies.h"

#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "records/json_text.h"
#include "records/json_writer.h"

namespace qm {
namespace host_replies_detail {

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes and adds no terminator, so it must not outlive them.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class Reply>
std::optional<Reply> read_reply(std::span<const std::uint8_t> body) {
  auto reply = records::read_text<Reply>(text_of(body));
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// The one member of a 404 body this client looks at.
struct MissingBody {
  std::string code;

  static constexpr auto kRecord =
      records::record<MissingBody>("MissingBody", records::field("code", &MissingBody::code));
};

}  // namespace host_replies_detail

std::optional<HeadReply> host_replies::read_head(std::span<const std::uint8_t> body) {
  return host_replies_detail::read_reply<HeadReply>(body);
}

std::optional<ListReply> host_replies::read_list(std::span<const std::uint8_t> body) {
  return host_replies_detail::read_reply<ListReply>(body);
}

std::optional<SpaceReply> host_replies::read_space(std::span<const std::uint8_t> body) {
  return host_replies_detail::read_reply<SpaceReply>(body);
}

bool host_replies::says_object_missing(std::span<const std::uint8_t> body) {
  using host_replies_detail::MissingBody;
  auto read = records::read_object_text<MissingBody>(host_replies_detail::text_of(body));
  // An unreadable body and any other code both give false, so only the exact text counts as a
  // missing object.
  return read && read->code == "object_missing";
}

std::optional<RefusalReply> host_replies::read_refusal(std::span<const std::uint8_t> body) {
  auto read = records::read_object_text<RefusalReply>(host_replies_detail::text_of(body));
  if (!read) return std::nullopt;
  return std::move(*read);
}

SvcResult<std::string> host_replies::read_marker(std::span<const std::uint8_t> bytes) {
  auto marker = DestinationMarker::read(host_replies_detail::text_of(bytes));
  if (!marker) return std::unexpected(std::move(marker.error()));
  // A marker with an empty id still reads as a record, so it has to be refused here, before the id
  // is handed out.
  if (marker->destination_id.empty()) {
    return std::unexpected(
        svc_error::DestinationMarkerMalformed{"the marker carries an empty destination id"});
  }
  return std::move(marker->destination_id);
}

std::string host_replies::list_body(std::string_view prefix) {
  std::string body = "{\"prefix\":";
  records::append_json_string(body, prefix);
  body += "}";
  return body;
}

}  // namespace qm
