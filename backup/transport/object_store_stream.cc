// The object-store members that move many pages or large bodies: the
// listing, the spooled upload and the streamed download.
#include "backup/objects/destination_spool.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/object_store_transport.h"
#include "backup/transport/s3_list_page.h"
#include "backup/transport/spool_reader.h"
#include "backup/transport/transport_attempts.h"

namespace qm {
namespace object_store_stream_detail {

// Each page asks for at most 1,000 keys, so a store that keeps to that can list 1,000,000 entries
// before the bound stops it.
constexpr int kMostPages = 1'000;
constexpr std::string_view kPageBound = "destination listing exceeded the page bound";
constexpr std::string_view kNoBody = "the object store answered without a body";

SvcFileError unavailable(std::string_view reason) {
  return svc_error::DestinationUnavailable{std::string(reason)};
}

}  // namespace object_store_stream_detail

// Answers with the whole listing or an error: entries already gathered are dropped when a later
// page fails.
SvcResult<std::vector<ObjectMeta>> ObjectStoreTransport::list(std::string_view prefix) const {
  using namespace object_store_stream_detail;
  const std::string path = path_prefix_.empty() ? "/" : path_prefix_;
  std::vector<ObjectMeta> entries;
  std::optional<std::string> token;
  for (int page = 0; page < kMostPages; ++page) {
    std::vector<TextPair> query{
        {"list-type", "2"}, {"max-keys", "1000"}, {"prefix", std::string(prefix)}};
    // The query is built anew for each page, so it carries just the newest token and never two of
    // them.
    if (token) query.emplace_back("continuation-token", *token);
    auto response =
        send(HttpMethod::Get, path, query, sigv4::Sha256Of{}, {}, kListingPageBytesLimit);
    if (!response) return std::unexpected(std::move(response.error()));
    // send sets no sink, so the body is buffered and the variant holds bytes here; a streamed
    // count would make this get throw.
    const auto& body = std::get<std::vector<std::uint8_t>>(response->body);
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(unavailable(word_of(s3_error::classify(body))));
    }
    auto parsed = s3_xml::parse_list_page(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Compared by subtraction, which cannot wrap because entries never grows past the limit. With
    // 10 places left, a page of 11 is refused before any of it is kept.
    if (parsed->entries.size() > kListingEntryLimit - entries.size()) {
      return std::unexpected(transport_attempts::unavailable(TransportErrorKind::ResponseTooLarge));
    }
    std::ranges::move(parsed->entries, std::back_inserter(entries));
    // Another page needs both the truncated mark and a token to ask for it with; lacking either,
    // the listing ends here.
    if (!parsed->is_truncated || !parsed->next_continuation_token) return entries;
    token = std::move(parsed->next_continuation_token);
  }
  // Reached when the thousandth page still pointed to another one.
  return std::unexpected(unavailable(kPageBound));
}

// Spools the whole body to a file before sending: signing needs its hash ahead of the first byte,
// and a retry needs to read it again, which `reader` alone does not offer.
SvcResult<void> ObjectStoreTransport::put_stream(const ObjectKey& key, ByteReader& reader,
                                                 std::uint64_t declared_length) const {
  using namespace object_store_stream_detail;
  if (auto fits = object_interface::check_size(declared_length); !fits) return fits;
  auto spool = destination::create_spool_file(reader, declared_length);
  if (!spool) return std::unexpected(std::move(spool.error()));
  // The descriptor is only borrowed by the body below; `spool` owns the file and has to stay in
  // scope until send returns.
  const int fd = spool->file.fd();
  // Sent later from the spool: the body's stop is read before each attempt
  // and between the spool's pieces.
  const TransferStop* stop = reader.stop();
  const ObjectStoreBody body{ObjectStoreBody::Reopenable{
      declared_length, [fd, declared_length, stop]() -> IoResult<std::unique_ptr<ByteReader>> {
        if (auto go_on = transfer_stop::check(stop); !go_on) return std::unexpected(go_on.error());
        return std::make_unique<SpoolReader>(fd, declared_length, stop);
      }}};
  const std::string path = object_path(key);
  // The digest was taken while spooling, so signing does not read the file again.
  auto response = send(HttpMethod::Put, path, {}, sigv4::Digest{spool->sha256}, body);
  if (!response) return std::unexpected(std::move(response.error()));
  return s3_error::check_status(*response, key.text());
}

// Fills the Call itself because send takes no sink. Payload and body stay unset, and run_attempts
// puts empty ones in their place.
SvcResult<std::uint64_t> ObjectStoreTransport::get_to_sink(const ObjectKey& key,
                                                           ByteSink& sink) const {
  using namespace object_store_stream_detail;
  const std::string path = object_path(key);
  Call call;
  call.method = HttpMethod::Get;
  call.path = path;
  call.sink = &sink;
  auto response = run_attempts(call);
  if (!response) return std::unexpected(std::move(response.error()));
  // A count in the body means a streamed 2xx; an answer of any other status was buffered and goes
  // on to check_status.
  if (const auto* total = std::get_if<std::uint64_t>(&response->body)) {
    // A 2xx that declared no length and brought nothing is no answer at
    // all; one that declared 0 is an empty object.
    if (*total == 0 && !object_store::declared_length(*response)) {
      return std::unexpected(unavailable(kNoBody));
    }
    return *total;
  }
  if (auto accepted = s3_error::check_status(*response, key.text()); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  return std::unexpected(unavailable(kNoBody));
}

}  // namespace qm
