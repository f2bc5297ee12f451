// The puts a host has let in and not yet ended, counted against its disk.
//
// A put is compared with the free space before its body is read; without
// a count of the puts still streaming, puts sent together would each see
// the same free space and together pass the margin (host_space.h). So a
// put is admitted only if its length fits in what the disk has left for
// it less the bytes of every put admitted and not yet ended, whatever
// pairing sent it: the disk is one. An admitted put holds its share in an
// Admission, which gives it back however the put ends (stored, refused,
// cut, its digest wrong). Where the room is the disk's own free space, the
// bytes of a put already on the disk leave its share as they land
// (`landed`, `landed_so_far` with the count its file's writer reports):
// counted twice, they would make the room look smaller while puts stream
// and grow back as each ends, so a put could be refused the room a later
// look at the host's space offers. What a writer still holds in its
// buffers is not on the disk and stays counted.
//
// Thread-safe: every connection's thread admits through the one ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "errors/error.h"

namespace qm::host_space {

class AdmissionLedger;

// One admitted put's share; gives it back when it goes.
class [[nodiscard]] Admission {
 public:
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&&) = delete;
  ~Admission();

  // Gives back `bytes` of the share (never more than is left of it): bytes
  // of the put that the disk's free space now counts.
  void landed(std::uint64_t bytes);
  // The same for a running count: `total` bytes of the put are on the disk
  // now, of which those beyond the last count told here leave the share. A
  // count no greater than the last gives back nothing.
  void landed_so_far(std::uint64_t total);

 private:
  friend class AdmissionLedger;
  Admission(AdmissionLedger* ledger, std::uint64_t bytes) : ledger_(ledger), bytes_(bytes) {}
  AdmissionLedger* ledger_;
  std::uint64_t bytes_;
  std::uint64_t counted_ = 0;  // the last count told to landed_so_far
};

// Why a put was not admitted: the room it found (free space less what it
// must leave free, less the shares of the puts in flight), or the failure
// of asking the disk.
struct NotAdmitted {
  std::uint64_t room = 0;
  std::optional<SvcFileError> failure;
};

class AdmissionLedger {
 public:
  AdmissionLedger() = default;
  AdmissionLedger(const AdmissionLedger&) = delete;
  AdmissionLedger& operator=(const AdmissionLedger&) = delete;

  // Admits a put of `length` bytes when it fits in `room()` (the disk's
  // room for this put, asked under the ledger's lock so that no two puts
  // are compared with the same figure) less the shares in flight.
  std::expected<Admission, NotAdmitted> admit(
      std::uint64_t length, const std::function<SvcResult<std::uint64_t>()>& room);

  // `room` less the shares in flight: what the next put could take.
  std::uint64_t left_of(std::uint64_t room) const;

  // The bytes admitted and not yet ended.
  std::uint64_t in_flight() const;

 private:
  friend class Admission;
  void release(std::uint64_t bytes);

  mutable std::mutex mutex_;
  std::uint64_t in_flight_ = 0;  // guarded by mutex_
};

}  // namespace qm::host_space
