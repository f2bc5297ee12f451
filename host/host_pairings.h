// The pairings a host keeps in its state folder, one pair of files each
// under "pairings/":
//
//   <id>.secret   the pairing's 32-byte shared secret, raw (0600)
//   <id>.claimed  present once a request signed with that secret was
//                 answered, or from the start for a pairing made by short
//                 code; it holds the time of the claim, so that writing it
//                 needs a byte of the disk as well as an entry
//
// Each pairing's objects live in the folder named by its id below the
// storage folder, so that no two clients share marker, lease or watermark.
// At most one pairing is unclaimed: its long code is shown at every start
// until a client uses it. A claim is on disk, synced, before the request
// that makes it is served: a claim that cannot be recorded refuses that
// request and leaves the pairing unclaimed, so its code is shown again only
// while no client was ever answered with it. Secrets are held in secure
// memory; secrets and marks are written only through private temporary
// files, renamed into place. Those files' names are the host's own
// (host/host_state_file.h): load sweeps the ones a killed host left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "backup/format/secret_bytes.h"

namespace qm {

// Why a pairing could not be written: the log's line, and whether the
// state folder's disk is out of space (answered as such to the client).
struct PairingWriteError {
  std::string message;
  bool out_of_space = false;
};

class HostPairings {
 public:
  static constexpr std::size_t kSecretBytes = 32;

  // Reads the pairings under `state / "pairings"`, making that folder (0700)
  // when it is missing, and sweeps from it the temporary files that killed
  // writes left. A secret file of another size is an error.
  static std::expected<HostPairings, std::string> load(const std::filesystem::path& state);

  HostPairings(HostPairings&& other) noexcept;

  // The unclaimed pairing's id, made (and written) when there is none.
  std::expected<std::string, PairingWriteError> unclaimed();
  // A new pairing for a client that completed the short-code exchange: its
  // secret goes to that client alone, so it is claimed from the start and
  // never shown as the long code. Its mark is written before its secret, so
  // that a kill between the two leaves no pairing to show; a failure
  // removes what was written of it.
  std::expected<std::string, PairingWriteError> add_claimed();
  // A copy of a pairing's secret.
  SecretBytes secret(const std::string& id) const;
  // Every pairing's id, each naming its folder below the storage folder.
  std::vector<std::string> ids() const;
  // Calls `visit` with every pairing's id and secret, under the lock.
  void for_each_secret(
      const std::function<void(const std::string&, std::span<const std::uint8_t>)>& visit) const;
  // Marks the pairing claimed, once: the mark written and synced, then the
  // pairing claimed in memory. A failure leaves it unclaimed, on disk and
  // in memory, and the caller refuses the request that claimed it.
  std::expected<void, PairingWriteError> claim(const std::string& id);

 private:
  struct Pairing {
    SecretBytes secret;
    bool claimed = false;
  };
  explicit HostPairings(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // A new pairing written and kept; with mutex_ held.
  std::expected<std::string, PairingWriteError> add(bool claimed);

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Pairing> pairings_;
};

}  // namespace qm
