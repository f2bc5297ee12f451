/*
 * Turns saved destinations into the entries shown to the user. `describe_entry` visits the stored
 * location, which selects a `describe_location` overload. A paired host's address is parsed,
 * classified by reach and given to the route lookup, and its cost text is put together from the
 * results; an object store gets one fixed description around its host name. The state of the
 * credential is then read through the session. `registered_entry` and `list_registered` load the
 * registry anew on each call, so nothing is kept here between calls.
 */
#include "api-host/backup/destination_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_reach.h"
#include "platform/text.h"
#include "records/count_field.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_detail {

constexpr std::string_view kUnusableSummary =
    "This paired computer has no usable address recorded.";
constexpr std::string_view kUnusableCaution =
    "This destination cannot be reached until it is paired again.";
// This text and the next begin with a space because `host_cost` appends them straight after a
// finished sentence.
constexpr std::string_view kDifferentPart =
    " It appears to be on a different part of your network, which is normal if you run more "
    "than one.";
constexpr std::string_view kNoRoute =
    " \u26a0 This computer currently has no route to that address, so it cannot be reached from "
    "the network you are on now.";

// Both members are views of string literals, so they stay valid for the whole run; `host_cost`
// copies them into the strings of its answer. A row without a caution leaves it empty.
struct ReachTexts {
  std::string_view summary;
  std::optional<std::string_view> caution;
};

// By HostReach, in its declaration order.
constexpr ReachTexts kReachTexts[] = {
    {"This same computer. No service charges, and nothing leaves the machine.",
     "This address is this same computer, so a backup here is not a second copy \u2014 it would "
     "be lost with the machine it is stored on."},
    {"Another computer of yours, reachable only on the network this machine is directly attached "
     "to. No service charges, and nothing travels over the Internet.",
     std::nullopt},
    {"Another computer of yours, on a private network. No service charges, and your notes do not "
     "travel over the Internet.",
     std::nullopt},
    {"Another computer, at an address that cannot be told apart from a provider's own network. No "
     "service charges, but this app cannot tell you whether the connection stays local.",
     "This app cannot tell whether that address is on your own network or your provider's. Check "
     "that it is the machine you meant."},
    {"Another computer, at a PUBLIC Internet address. No service charges, but your notes travel "
     "over the Internet to reach it.",
     "This is a public Internet address, not an address on your own network. It is still reached "
     "over a pinned, encrypted connection \u2014 but the traffic crosses the Internet. Check that "
     "this is the address you meant."},
};

// A view does not convert to a string implicitly, so the copy is written out; an absent text stays
// absent and does not become an empty string.
std::optional<std::string> text_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The stored fingerprint in display form, or as stored when it is no pin.
std::string shown_fingerprint(const std::string& stored) {
  // White space around a stored fingerprint does not stop it from parsing. When parsing fails, the
  // text is returned untrimmed, exactly as it was saved.
  auto pin = fingerprint::parse_hex(trim_unicode_white_space(stored));
  return pin ? fingerprint::to_hex(*pin) : stored;
}

// Whether two IPv4 addresses share their first three octets; none unless
// both are IPv4.
std::optional<bool> same_segment(const IpAddress& host, const std::optional<IpAddress>& local) {
  if (!local || !host.is_v4() || !local->is_v4()) return std::nullopt;
  return std::ranges::equal(host.bytes().first(3), local->bytes().first(3));
}

// Without a usable address there is nothing to classify or to route, so reach, local address and
// segment stay empty.
DestinationCost unusable_host_cost() {
  return {.incurs_vendor_charges = false,
          .leaves_local_network = false,
          .reach = std::nullopt,
          .local_address = std::nullopt,
          .same_segment = std::nullopt,
          .summary = std::string(kUnusableSummary),
          .caution = std::string(kUnusableCaution)};
}

DestinationCost host_cost(const StoredAddress& address, const RouteLookup& route) {
  const HostReach reach = host_reach::classify(address.ip());
  // The enumerator's value is the row number, so a HostReach value added or moved needs the same
  // change in `kReachTexts`; a value past the last row would read outside the array.
  const ReachTexts& texts = kReachTexts[static_cast<std::size_t>(reach)];
  // Looked up once and reused for the segment, the address and the summary, so the three cannot
  // disagree.
  const std::optional<IpAddress> local = route(address);
  // The cast to NetworkReach goes by number, so both enums must list their values in the same
  // order.
  DestinationCost cost{.incurs_vendor_charges = false,
                       .leaves_local_network = reach == HostReach::PublicInternet,
                       .reach = static_cast<NetworkReach>(reach),
                       .local_address = std::nullopt,
                       .same_segment = same_segment(address.ip(), local),
                       .summary = std::string(texts.summary),
                       .caution = text_of(texts.caution)};
  // With no route `same_segment` is already empty, so only the warning is added to the summary.
  if (!local) {
    cost.summary += kNoRoute;
    return cost;
  }
  cost.local_address = local->text();
  cost.summary += " This computer reaches it from " + local->text() + ".";
  // Comparing with `false` is deliberate: an empty optional is not equal to it, so an unknown
  // segment, as with IPv6, adds nothing. `!cost.same_segment` would test for emptiness instead. A
  // public address is left out because the sentence speaks of the user's own network.
  if (cost.same_segment == false && reach != HostReach::PublicInternet)
    cost.summary += kDifferentPart;
  return cost;
}

DestinationCost object_store_cost(const destination::ObjectStoreLocation& location) {
  return {.incurs_vendor_charges = true,
          .leaves_local_network = true,
          .reach = std::nullopt,
          .local_address = std::nullopt,
          .same_segment = std::nullopt,
          .summary = "Storage at " + location.host +
                     " \u2014 a cloud service. It charges for storage and for transfer, and your "
                     "notes travel over the Internet to reach it.",
          .caution = std::nullopt};
}

struct Described {
  DestinationLocation location;
  DestinationCost cost;
};

Described describe_location(const destination::HostLocation& host, const RouteLookup& route) {
  // The address is shown as it was saved; only the fingerprint is put in display form. The
  // trimming on the next line serves the parse alone.
  destination::HostLocation shown{host.address, shown_fingerprint(host.fingerprint)};
  const auto address = StoredAddress::parse(trim_unicode_white_space(host.address));
  return {std::move(shown), address ? host_cost(*address, route) : unusable_host_cost()};
}

// The route is not needed here, but the parameter keeps the signature alike for both kinds, so one
// generic lambda can call either overload.
Described describe_location(const destination::ObjectStoreLocation& store, const RouteLookup&) {
  return {store, object_store_cost(store)};
}

}  // namespace destination_dispatch_detail

DestinationEntryDto describe_entry(BackupSession& session, const destination::StoredEntry& entry,
                                   const RouteLookup& route) {
  using namespace destination_dispatch_detail;
  // Each kind in the location variant needs a `describe_location` overload; a new kind without one
  // does not compile.
  Described described = std::visit(
      [&](const auto& location) { return describe_location(location, route); }, entry.location);
  return {.entry_id = entry.id,
          .nickname = entry.nickname,
          .location = std::move(described.location),
          .cost = std::move(described.cost),
          .credential_state = credential_state(session.credential_store(), entry),
          .cached_destination_id = entry.cached_destination_id};
}

DestinationEntryDto describe_entry(BackupSession& session, const destination::StoredEntry& entry) {
  return describe_entry(session, entry, &host_reach::local_address_towards);
}

std::expected<destination::StoredEntry, BackupCommandError> registered_entry(
    BackupSession& session, std::string_view entry_id) {
  auto registry = destination::DestinationRegistry::load(session.app_data_dir());
  if (!registry) return std::unexpected(backup_dispatch::svc_error_text(registry.error()));
  const destination::StoredEntry* entry = registry->find(entry_id);
  if (entry == nullptr) {
    return std::unexpected(
        backup_dispatch::svc_error_text(svc_error::BackupDestinationNotRegistered{}));
  }
  // Returned by value: the registry is local to this function, so the caller gets a copy and not a
  // pointer into it.
  return *entry;
}

std::expected<DestinationListDto, BackupCommandError> list_registered(BackupSession& session) {
  auto registry = destination::DestinationRegistry::load(session.app_data_dir());
  if (!registry) return std::unexpected(backup_dispatch::svc_error_text(registry.error()));
  DestinationListDto list;
  // Each host whose address parses costs one route lookup, and each entry one check of its
  // credential, so the work grows with the list.
  for (const destination::StoredEntry& entry : registry->destinations()) {
    list.destinations.push_back(describe_entry(session, entry));
  }
  list.skipped_rows = records::count_field(registry->skipped_rows());
  return list;
}

}  // namespace qm::destination_dispatch
