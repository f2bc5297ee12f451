// Saving destinations: the checks of an object store's location, the
// registry change made under the registry's save lock, and the secret stored
// after it, outside the lock. Secrets stay in SecretBytes and are named by no
// event, error text or reply.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/destination_dispatch.h"
#include "backup/destination/host_kind.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/host_pairing.h"
#include "platform/hex.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_save_detail {

// Turns a save request into a registry entry plus, when one was sent, a secret, and answers with
// the entry as read back. An object store's location is checked before the registry is opened,
// while a host's pairing code is read, or its existing entry looked up, inside the edit. Both
// paths go through edit_registry, whose resulting id is the key for the secret, so the entry has
// to be saved first. A secret the credential store refuses does not fail the save; it is reported
// by an event with stored=false.
constexpr std::string_view kRequired = "Bucket, region and endpoint host are all required.";
constexpr std::string_view kBareHost =
    "The endpoint is the bare host, with no path \u2014 for example storage.example.com.";
constexpr std::string_view kNotDnsSafe =
    "That bucket name cannot be part of a host name, so virtual-hosted addressing cannot be used "
    "for it. Choose path-style addressing instead.";
constexpr std::string_view kNothingToSave =
    "the request carried neither an entry id nor a pairing code";
constexpr std::string_view kCodeUnreadable =
    "That pairing code could not be read. Check it against the other computer's screen, or show "
    "a fresh one there.";

using Failure = BackupCommandError;

// A refusal these handlers word themselves.
Failure refusal(std::string_view message) {
  // Every refusal worded here carries the same step, destination_not_configured, so only the
  // message tells one from another.
  return {BackupErrorStep::destination_not_configured, std::string(message), std::nullopt};
}

// The endpoint as typed, trimmed, without one leading "https://" or
// "http://" (case-sensitive) and without trailing "/".
std::string_view clean_endpoint(std::string_view typed) {
  std::string_view host = trim_unicode_white_space(typed);
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  while (host.ends_with('/')) host.remove_suffix(1);
  return host;
}

// Whether a bucket can stand as the first label of a host name.
bool dns_label_safe(std::string_view bucket) {
  // 63 characters is the longest label DNS allows. An empty bucket would pass this function, so
  // the caller has to rule it out first.
  if (bucket.size() > 63 || bucket.starts_with('-') || bucket.ends_with('-')) return false;
  for (const char c : bucket) {
    // Only lower-case ASCII letters, digits and hyphens pass. A dot is refused too, since
    // "my.notes" would make two labels instead of one.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<destination::ObjectStoreLocation, Failure> checked_location(
    const SaveObjectStoreDestinationRequest& req) {
  destination::ObjectStoreLocation location{std::string(trim_unicode_white_space(req.bucket)),
                                            std::string(trim_unicode_white_space(req.region)),
                                            std::string(clean_endpoint(req.host)), req.addressing};
  if (location.bucket.empty() || location.region.empty() || location.host.empty()) {
    return std::unexpected(refusal(kRequired));
  }
  if (location.host.find('/') != std::string::npos) return std::unexpected(refusal(kBareHost));
  // Path-style addressing keeps the bucket out of the host name, so a name like "My_Notes" is
  // refused for virtual-hosted addressing only.
  if (req.addressing == ObjectStoreAddressing::VirtualHosted && !dns_label_safe(location.bucket)) {
    return std::unexpected(refusal(kNotDnsSafe));
  }
  return location;
}

// Adds the entry, or saves over `entry_id`; answers the entry's id.
SvcResult<std::string> add_or_update(destination::DestinationRegistry& registry,
                                     const std::optional<std::string>& entry_id,
                                     std::string_view nickname,
                                     destination::StoredAddress location) {
  // Without an id the registry chooses one and returns it; with one, update fails for the caller
  // to report and no new entry is added in its place.
  if (!entry_id) return registry.add(nickname, std::move(location));
  if (auto updated = registry.update(*entry_id, nickname, std::move(location)); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return *entry_id;
}

// Runs `change` (answering the entry's id or the failure) on the registry
// file under its save lock and saves the file when it succeeded.
template <class Change>
std::expected<std::string, Failure> edit_registry(BackupSession& session, Change&& change) {
  // Carries the result of `change` out of the callback, which itself can only say whether the file
  // is to be saved.
  std::optional<std::expected<std::string, Failure>> outcome;
  auto saved = destination::DestinationRegistry::edit_file(
      session.app_data_dir(), [&](destination::DestinationRegistry& registry) {
        outcome = change(registry);
        // False when the change was refused, which leaves the file as it was; the refusal still
        // reaches the caller through `outcome`.
        return outcome->has_value();
      });
  // Checked before `outcome`: if the save failed, `outcome` may hold an id for an entry that never
  // reached the file. Past this line `outcome` is dereferenced, which relies on edit_file having
  // run the callback whenever it reports success.
  if (!saved) return std::unexpected(backup_dispatch::svc_error_text(saved.error()));
  return std::move(*outcome);
}

// The saved entry as a fresh read of the registry shows it.
std::expected<DestinationEntryDto, Failure> described(BackupSession& session,
                                                      const std::string& entry_id) {
  // Read again after the secret is stored, so that the credential state in the reply takes that
  // write into account.
  auto entry = registered_entry(session, entry_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return describe_entry(session, *entry);
}

// A host location from a long code: its address, and its pin as 64
// lower-case hexadecimal digits.
destination::HostLocation host_location(const PairingDetails& details) {
  return {details.address(), to_hex(details.pin().bytes)};
}

// Only the host's event carries a "kind" field, hence two separate calls. `stored` is the sole
// trace of a failed write, as the callers do not return it as an error.
void emit_credential_stored(std::string_view entry_id, bool host, bool stored) {
  if (host) {
    audit_emit::emit_success(
        audit_emit::kBundleLifecycle, "backup_destination_credential_stored",
        {{"entry_id", entry_id}, {"kind", HostKind::kEventWord}, {"stored", stored}});
  } else {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_credential_stored",
                             {{"entry_id", entry_id}, {"stored", stored}});
  }
}

}  // namespace destination_dispatch_save_detail

std::expected<DestinationEntryDto, BackupCommandError> save_object_store(
    const SaveObjectStoreDestinationRequest& req, BackupSession& session) {
  using namespace destination_dispatch_save_detail;
  auto location = checked_location(req);
  if (!location) return std::unexpected(std::move(location.error()));
  // Noted up front for the event, which tells an update from a new entry and says whether a secret
  // came along, never the secret itself.
  const bool updating = req.entry_id.has_value();
  const bool credential_supplied = req.secret_access_key.has_value();
  auto entry_id = edit_registry(
      session,
      [&](destination::DestinationRegistry& registry) -> std::expected<std::string, Failure> {
        auto id = add_or_update(registry, req.entry_id, req.nickname, *location);
        if (!id) return std::unexpected(backup_dispatch::svc_error_text(id.error()));
        // Emitted inside the edit, before the file is written, so it records an intent: it can
        // appear in the log even though the save then fails.
        audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_save_intent",
                                 {{"entry_id", *id},
                                  {"updating", updating},
                                  {"credential_supplied", credential_supplied}});
        return std::move(*id);
      });
  if (!entry_id) return std::unexpected(std::move(entry_id.error()));
  // Without a secret the whole block is skipped, so an access_key_id sent alone is not stored.
  if (credential_supplied) {
    auto credential =
        ObjectStoreCredential::create(req.access_key_id, req.secret_access_key->clone());
    if (!credential) return std::unexpected(backup_dispatch::svc_error_text(credential.error()));
    const bool stored =
        session.credential_store().set_object_store_credential(*entry_id, *credential).has_value();
    emit_credential_stored(*entry_id, false, stored);
  }
  return described(session, *entry_id);
}

std::expected<DestinationEntryDto, BackupCommandError> save_host(
    const SaveHostDestinationRequest& req, BackupSession& session) {
  using namespace destination_dispatch_save_detail;
  // Filled in the callback only when a code was read, and used after the edit as the sign that
  // there is a shared secret to store.
  std::optional<PairingDetails> details;
  auto entry_id = edit_registry(
      session,
      [&](destination::DestinationRegistry& registry) -> std::expected<std::string, Failure> {
        std::optional<destination::StoredAddress> location;
        // A code takes precedence over the existing entry's address: with both a code and an id,
        // the entry is pointed at the host the code names.
        if (req.pairing_code) {
          // Views the secret's bytes in place, which avoids leaving a copy of the code in an
          // ordinary string.
          const std::string_view code(
              reinterpret_cast<const char*>(req.pairing_code->bytes().data()),
              req.pairing_code->size());
          auto parsed = host_pairing::parse_code(code);
          // The parser's own error is dropped in favour of a fixed text, so nothing of the code
          // can reach the message.
          if (!parsed) return std::unexpected(refusal(kCodeUnreadable));
          // The location must be taken before the next line moves the parsed details away.
          location = host_location(*parsed);
          details = std::move(*parsed);
        } else if (req.entry_id) {
          const destination::StoredEntry* entry = registry.find(*req.entry_id);
          if (entry == nullptr) {
            return std::unexpected(
                backup_dispatch::svc_error_text(svc_error::BackupDestinationNotRegistered{}));
          }
          // Without a code only the nickname changes: the stored location is copied and handed
          // back to update, and `details` stays empty, so the stored secret is left alone.
          location = entry->location;
        } else {
          return std::unexpected(refusal(kNothingToSave));
        }
        auto id = add_or_update(registry, req.entry_id, req.nickname, std::move(*location));
        if (!id) return std::unexpected(backup_dispatch::svc_error_text(id.error()));
        audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_save_intent",
                                 {{"entry_id", *id},
                                  {"kind", HostKind::kEventWord},
                                  {"updating", req.entry_id.has_value()},
                                  {"credential_supplied", req.pairing_code.has_value()}});
        return std::move(*id);
      });
  if (!entry_id) return std::unexpected(std::move(entry_id.error()));
  // Reached only once the registry is saved, so a failed edit never leaves a shared secret under
  // an id that has no entry.
  if (details) {
    const bool stored = session.credential_store()
                            .set_host_secret(*entry_id, details->shared_secret().bytes())
                            .has_value();
    emit_credential_stored(*entry_id, true, stored);
  }
  return described(session, *entry_id);
}

}  // namespace qm::destination_dispatch
