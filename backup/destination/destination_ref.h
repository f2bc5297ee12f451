// What a backup-family request or reply says of a destination without
// opening it: which destination a request names (a folder by its path, or a
// saved object store or paired host by its registry entry), and why an
// encrypted destination's key is not at hand. Records include this; opening
// the destination, and the transports that takes, is
// destination_dispatch_open.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "records/record.h"

namespace qm {

// A folder destination, by its path (used as given).
struct DestinationPath {
  std::string path;
  static constexpr auto kRecord =
      records::record<DestinationPath>("Path", records::field("path", &DestinationPath::path));
};

// A saved object store or paired host, by its registry entry id.
struct RegisteredDestination {
  std::string entry_id;
  static constexpr auto kRecord = records::record<RegisteredDestination>(
      "Registered", records::field("entry_id", &RegisteredDestination::entry_id));
};

// The destination a backup or encryption request names, tagged by `kind`.
struct DestinationRef : std::variant<DestinationPath, RegisteredDestination> {
  using variant::variant;
  static constexpr auto kTagged =
      records::tagged<DestinationRef>("DestinationRef", "kind", {"path", "registered"});
};

// Why an encrypted destination's key is not at hand.
enum class DestinationLockedReason : std::uint8_t {
  no_entry,           // the passphrase store holds nothing for it
  store_unavailable,  // the passphrase store did not answer
  policy_disabled,    // remembered passphrases are switched off
  evicted,            // the remembered one no longer opened it, or was gone on the second read
};
constexpr std::array<std::string_view, 4> record_words(DestinationLockedReason) {
  return {"no_entry", "store_unavailable", "policy_disabled", "evicted"};
}

}  // namespace qm
