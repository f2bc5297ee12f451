// What every saved kind's first connection shares, below the kinds
// (kind_list.h) and the connector above them (destination_dispatch_connect.h):
// the reading of a stored secret, and what the first connection answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/format/credential_store.h"
#include "backup/objects/errors/encryption.h"
#include "backup/transport/host_transport.h"
#include "errors/error.h"

namespace qm::destination_dispatch {

// What a saved kind's first connection found: the captured values of its
// connect function (holding the marker's destination id and the run id),
// the connector's host text, and how the marker came to be. The connect
// records the identity, then makes the connector of them.
template <class Connect>
struct FirstConnection {
  Connect captured;
  std::string host;
  MarkerOutcome outcome;
};

// backup_key_store_unavailable {entry_id, backend, reason}, and
// {namespace: `space`} unless it is empty.
void report_store_unavailable(const KeyStoreFailure& failure, std::string_view entry_id,
                              std::string_view space);

// A secret read from the credential store: the value, or
// BackupCredentialMissing for none and for a store that failed, which is
// reported first.
template <class Value>
SvcResult<Value> stored_or_missing(std::expected<std::optional<Value>, KeyStoreFailure> read,
                                   std::string_view entry_id, std::string_view space) {
  if (!read) {
    report_store_unavailable(read.error(), entry_id, space);
    return std::unexpected(svc_error::BackupCredentialMissing{});
  }
  if (!*read) return std::unexpected(svc_error::BackupCredentialMissing{});
  return std::move(**read);
}

}  // namespace qm::destination_dispatch
