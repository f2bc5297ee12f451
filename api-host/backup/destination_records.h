// The request and reply records of the destination commands
// (`list_registered_destinations`, `save_object_store_destination`,
// `save_host_destination`, `pair_with_short_code`,
// `object_store_removal_disclosure`, `remove_object_store_destination`,
// `test_registered_connection`), with their JSON field names in declaration
// order. Their failures are BackupCommandError (backup_command_error.h).
//
// Secret fields (`secret_access_key`, `pairing_code`, `short_code`) are read
// into SecretBytes (api-host/backup/secret_field.h): no reply can carry one, and an
// argument error never quotes one. No field is trimmed or checked while it
// is read; the handlers do that.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-host/backup/secret_field.h"
#include "backup/destination/credential_state.h"
#include "backup/destination/destination_registry.h"
#include "backup/destination/kind_list.h"
#include "backup/format/secret_bytes.h"
#include "records/record.h"

namespace qm {

// --- requests ---------------------------------------------------------------

// The `req` of `save_object_store_destination`: a new entry, or the entry
// `entry_id` saved over; without `secret_access_key` the stored one stays.
struct SaveObjectStoreDestinationRequest {
  std::optional<std::string> entry_id;
  std::string nickname;
  std::string bucket;
  std::string region;
  std::string host;  // the endpoint host
  ObjectStoreAddressing addressing = ObjectStoreAddressing::VirtualHosted;
  std::string access_key_id;
  std::optional<SecretBytes> secret_access_key;
  static constexpr auto kRecord = records::record<SaveObjectStoreDestinationRequest>(
      "SaveObjectStoreDestinationRequest",
      records::optional("entry_id", &SaveObjectStoreDestinationRequest::entry_id),
      records::field("nickname", &SaveObjectStoreDestinationRequest::nickname),
      records::field("bucket", &SaveObjectStoreDestinationRequest::bucket),
      records::field("region", &SaveObjectStoreDestinationRequest::region),
      records::field("host", &SaveObjectStoreDestinationRequest::host),
      records::field("addressing", &SaveObjectStoreDestinationRequest::addressing),
      records::field("access_key_id", &SaveObjectStoreDestinationRequest::access_key_id),
      records::optional("secret_access_key",
                        &SaveObjectStoreDestinationRequest::secret_access_key));
};

// The `req` of `save_host_destination`: a long pairing code, for a new entry
// or over the entry `entry_id`.
struct SaveHostDestinationRequest {
  std::optional<std::string> entry_id;
  std::string nickname;
  std::optional<SecretBytes> pairing_code;
  static constexpr auto kRecord = records::record<SaveHostDestinationRequest>(
      "SaveHostDestinationRequest",
      records::optional("entry_id", &SaveHostDestinationRequest::entry_id),
      records::field("nickname", &SaveHostDestinationRequest::nickname),
      records::optional("pairing_code", &SaveHostDestinationRequest::pairing_code));
};

// The `req` of `pair_with_short_code`: the host's address and the short code
// its screen shows.
struct PairWithShortCodeRequest {
  std::string nickname;
  std::string address;
  SecretBytes short_code;
  static constexpr auto kRecord = records::record<PairWithShortCodeRequest>(
      "PairWithShortCodeRequest", records::field("nickname", &PairWithShortCodeRequest::nickname),
      records::field("address", &PairWithShortCodeRequest::address),
      records::field("short_code", &PairWithShortCodeRequest::short_code));
};

// --- one saved destination ----------------------------------------------------

// The class of a paired host's address (backup/transport/host_reach.h).
enum class NetworkReach : std::uint8_t {
  same_machine,
  link_local,
  private_network,
  carrier_grade_nat,
  public_internet,
};
constexpr std::array<std::string_view, 5> record_words(NetworkReach) {
  return {"same_machine", "link_local", "private_network", "carrier_grade_nat", "public_internet"};
}

// Where a saved destination is: the registry's own location records, one
// per saved kind (backup/destination/kind_list.h), tagged by the kind's
// reply word, "host" or "object_store" (the registry file writes its stored
// word, "object-store").
struct DestinationLocation : SavedKinds::each<LocationOf>::into<std::variant> {
  using variant::variant;
  static constexpr auto kTagged = records::tagged<DestinationLocation>(
      "DestinationLocation", "kind", reply_words(SavedKinds{}));
};

// What reaching a destination costs and where the data travels.
struct DestinationCost {
  bool incurs_vendor_charges = false;
  bool leaves_local_network = false;
  std::optional<NetworkReach> reach;
  std::optional<std::string> local_address;
  std::optional<bool> same_segment;
  std::string summary;
  std::optional<std::string> caution;
  static constexpr auto kRecord = records::record<DestinationCost>(
      "DestinationCost",
      records::field("incurs_vendor_charges", &DestinationCost::incurs_vendor_charges),
      records::field("leaves_local_network", &DestinationCost::leaves_local_network),
      records::optional("reach", &DestinationCost::reach),
      records::optional("local_address", &DestinationCost::local_address),
      records::optional("same_segment", &DestinationCost::same_segment),
      records::field("summary", &DestinationCost::summary),
      records::optional("caution", &DestinationCost::caution));
};

// One saved destination as the front end shows it: the reply of both saves
// and of the pairing, and one row of the listing.
struct DestinationEntryDto {
  std::string entry_id;
  std::string nickname;
  DestinationLocation location;
  DestinationCost cost;
  CredentialState credential_state = CredentialState::NotSaved;
  std::optional<std::string> cached_destination_id;
  static constexpr auto kRecord = records::record<DestinationEntryDto>(
      "DestinationEntryDto", records::field("entry_id", &DestinationEntryDto::entry_id),
      records::field("nickname", &DestinationEntryDto::nickname),
      records::field("location", &DestinationEntryDto::location),
      records::field("cost", &DestinationEntryDto::cost),
      records::field("credential_state", &DestinationEntryDto::credential_state),
      records::optional("cached_destination_id", &DestinationEntryDto::cached_destination_id));
};

// --- the other replies --------------------------------------------------------

// The reply of `list_registered_destinations`.
struct DestinationListDto {
  std::vector<DestinationEntryDto> destinations;  // registry order
  std::uint32_t skipped_rows = 0;  // rows the registry could not serve, at most 4294967295
  static constexpr auto kRecord = records::record<DestinationListDto>(
      "DestinationListDto", records::field("destinations", &DestinationListDto::destinations),
      records::field("skipped_rows", &DestinationListDto::skipped_rows));
};

// The reply of `object_store_removal_disclosure`.
struct RemovalDisclosureDto {
  std::string entry_id;
  std::string nickname;
  std::string bucket;  // an object store's host + "/" + bucket; a paired host's address
  CredentialState credential_state = CredentialState::NotSaved;
  bool ever_opened = false;  // the entry has a cached destination id
  static constexpr auto kRecord = records::record<RemovalDisclosureDto>(
      "RemovalDisclosureDto", records::field("entry_id", &RemovalDisclosureDto::entry_id),
      records::field("nickname", &RemovalDisclosureDto::nickname),
      records::field("bucket", &RemovalDisclosureDto::bucket),
      records::field("credential_state", &RemovalDisclosureDto::credential_state),
      records::field("ever_opened", &RemovalDisclosureDto::ever_opened));
};

// What stands between this computer and a paired host, numbered as the
// connection test reports it.
enum class HostProblemKind : std::uint8_t {
  certificate_not_pinned,
  signature_refused,
  not_a_destination,
  unreachable,
  timed_out,
  not_paired,
  unrecognised_host_error,
  // The host's 507 answers: out of space, with its figures in the message;
  // the pairing not recorded, so this computer forgot it.
  insufficient_space,
  pairing_not_recorded,
};
constexpr std::array<std::string_view, 9> record_words(HostProblemKind) {
  return {"certificate_not_pinned",
          "signature_refused",
          "not_a_destination",
          "unreachable",
          "timed_out",
          "not_paired",
          "unrecognised_host_error",
          "insufficient_space",
          "pairing_not_recorded"};
}

// What stands between this computer and an object store, numbered likewise.
enum class ObjectStoreProblemKind : std::uint8_t {
  access_denied,
  invalid_access_key_id,
  signature_does_not_match,
  no_such_bucket,
  no_such_key,
  clock_skew,
  throttled,
  object_too_large,
  unrecognised_service_error,
  unreachable,
  credential_missing,
};
constexpr std::array<std::string_view, 11> record_words(ObjectStoreProblemKind) {
  return {"access_denied",  "invalid_access_key_id", "signature_does_not_match",
          "no_such_bucket", "no_such_key",           "clock_skew",
          "throttled",      "object_too_large",      "unrecognised_service_error",
          "unreachable",    "credential_missing"};
}

// The connection test's problem at a destination of the saved kind K: the
// kind's problem word, read and written as {"problem": word}. Every saved
// kind has one; a kind without it stops the build where ConnectionProblem
// is made, and the connection test (destination_dispatch_probe.cc) gives
// each its texts.
template <class K>
struct ConnectionProblemOf;

template <>
struct ConnectionProblemOf<HostKind> {
  using Kind = HostKind;
  HostProblemKind problem = HostProblemKind::unrecognised_host_error;
  static constexpr auto kRecord = records::record<ConnectionProblemOf>(
      "Host", records::field("problem", &ConnectionProblemOf::problem));
};
using HostProblem = ConnectionProblemOf<HostKind>;

template <>
struct ConnectionProblemOf<ObjectStoreKind> {
  using Kind = ObjectStoreKind;
  ObjectStoreProblemKind problem = ObjectStoreProblemKind::unrecognised_service_error;
  static constexpr auto kRecord = records::record<ConnectionProblemOf>(
      "ObjectStore", records::field("problem", &ConnectionProblemOf::problem));
};
using ObjectStoreProblem = ConnectionProblemOf<ObjectStoreKind>;

// A connection test's problem among the saved kinds `Kinds`: {"kind": the
// kind's reply word, "problem": its problem's word}.
template <class Kinds>
struct ConnectionProblemAmong;
template <class... K>
struct ConnectionProblemAmong<TypeList<K...>> : std::variant<ConnectionProblemOf<K>...> {
  using std::variant<ConnectionProblemOf<K>...>::variant;
  static constexpr auto kTagged = records::tagged<ConnectionProblemAmong>(
      "ConnectionProblem", "kind", reply_words(TypeList<K...>{}));
};
using ConnectionProblem = ConnectionProblemAmong<SavedKinds>;

// The reply of `test_registered_connection`: a verdict, never an error.
struct ConnectionTestDto {
  bool reachable = false;
  std::string host;                          // what the probe went to
  std::optional<ConnectionProblem> problem;  // none when reachable
  std::string message;
  static constexpr auto kRecord = records::record<ConnectionTestDto>(
      "ConnectionTestDto", records::field("reachable", &ConnectionTestDto::reachable),
      records::field("host", &ConnectionTestDto::host),
      records::optional("problem", &ConnectionTestDto::problem),
      records::field("message", &ConnectionTestDto::message));
};

}  // namespace qm
