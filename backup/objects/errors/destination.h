// Errors of backup destinations: their objects, space and run lease, their
// marker, and the registry of saved destinations.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backup/objects/transport_error_kind.h"
#include "errors/error.h"
#include "platform/enum_words.h"
#include "platform/io_error.h"

namespace qm {

// Why the backup destination registry could not be read.
enum class RegistryFault { Malformed, FutureSchema, Io };

constexpr std::array<std::string_view, 3> enum_words(RegistryFault) {
  return {"Malformed", "FutureSchema", "Io"};
}

// The fault's name, its display and debug form alike.
constexpr std::string_view registry_fault_name(RegistryFault fault) { return word_of(fault); }

}  // namespace qm

namespace qm::svc_error {

struct DestinationKeyInvalid {
  FixedText reason;

  std::string display() const { return concat("invalid backup object key: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// The HTTP status of the answer that refused a request (a paired host's
// 401, 503, ...).
struct RefusedStatus {
  std::uint16_t status = 0;

  bool operator==(const RefusedStatus&) const = default;
};

// An object store's answer that refused a request once the transport's own
// attempts were spent: its status, and whether the store asked its clients
// to slow down (the error code SlowDown, whatever the status).
struct ObjectStoreRefusal {
  std::uint16_t status = 0;
  bool slow_down = false;

  bool operator==(const ObjectStoreRefusal&) const = default;
};

// What a destination's unavailability is known by beside the words of its
// reason, when it is known: the kind of the I/O failure (a folder's file
// step: what a full volume is known by, never the words), the kind of the
// remote exchange's failure (an attempt of a transport, or an endpoint
// refused before it), the status of a paired host's answer that refused
// it, or an object store's refusal.
using UnavailableCause = std::variant<std::monostate, IoErrorKind, TransportErrorKind,
                                      RefusedStatus, ObjectStoreRefusal>;

// The cases of a visit of a cause, one callable per kind.
template <class... Cases>
struct CauseCases : Cases... {
  using Cases::operator()...;
};

// Reads `cause` with one case for each of its kinds, each taking its kind by
// name (never `auto`): a kind without a case fails to build, so a new kind
// of cause is handled wherever a cause is read.
template <class... Cases>
decltype(auto) visit_cause(const UnavailableCause& cause, Cases... cases) {
  return std::visit(CauseCases<Cases...>{std::move(cases)...}, cause);
}

struct DestinationUnavailable {
  std::string reason;
  UnavailableCause cause = {};

  // Whether the failure was a full volume or a spent disk quota.
  bool out_of_space() const {
    return visit_cause(
        cause, [](std::monostate) { return false; },
        [](IoErrorKind kind) { return is_out_of_space(kind); },
        [](TransportErrorKind) { return false; }, [](const RefusedStatus&) { return false; },
        [](const ObjectStoreRefusal&) { return false; });
  }

  std::string display() const { return concat("backup destination is unavailable: ", reason); }
  void debug_fields(DebugFields& out) const {
    out.field("reason", reason);
    visit_cause(
        cause, [](std::monostate) {},
        [&](IoErrorKind kind) { out.word("io_kind", io_error_kind_name(kind)); },
        [&](TransportErrorKind kind) { out.word("transport_kind", word_of(kind)); },
        [&](const RefusedStatus& refused) { out.field("refused_status", refused.status); },
        [&](const ObjectStoreRefusal& refused) {
          out.field("refused_status", refused.status);
          if (refused.slow_down) out.word("slow_down", "true");
        });
  }
};

struct DestinationObjectMissing {
  std::string key;

  std::string display() const {
    return concat("backup object '", key, "' is missing from the destination");
  }
  void debug_fields(DebugFields& out) const { out.field("key", key); }
};

struct DestinationObjectTooLarge {
  std::uint64_t size;
  std::uint64_t limit;

  std::string display() const {
    return concat("notebook is too large to back up (", size, " bytes, limit ", limit, ")");
  }
  void debug_fields(DebugFields& out) const { out.field("size", size).field("limit", limit); }
};

// What a refusal for space found missing: bytes, which its figures show;
// or room for new files, when a write failed for want of room while the
// bytes free, read after it, cover what it needed (the file system is out
// of file entries, or was full when written and has room again), so that
// its figures cannot explain it and are never told.
enum class SpaceShortOf : std::uint8_t { bytes, file_entries };

constexpr std::array<std::string_view, 2> enum_words(SpaceShortOf) {
  return {"bytes", "file_entries"};
}

struct DestinationInsufficientSpace {
  std::uint64_t required;
  std::uint64_t available;
  SpaceShortOf short_of = SpaceShortOf::bytes;

  std::string display() const {
    if (short_of == SpaceShortOf::file_entries) {
      return "the backup destination has no room for new files (its file system is out of file "
             "entries or was full when written): free up space there and try again";
    }
    return concat("not enough free space at the backup destination: need ", required, " bytes, ",
                  available, " available");
  }
  void debug_fields(DebugFields& out) const {
    out.field("required", required).field("available", available);
    if (short_of != SpaceShortOf::bytes) out.word("short_of", word_of(short_of));
  }
};

struct DestinationLeaseHeld {
  std::string holder_run_id;
  std::uint64_t age_secs;

  std::string display() const {
    return concat("another backup is already running against this destination (run ", holder_run_id,
                  ", ", age_secs, "s ago)");
  }
  void debug_fields(DebugFields& out) const {
    out.field("holder_run_id", holder_run_id).field("age_secs", age_secs);
  }
};

struct DestinationMarkerMalformed {
  std::string reason;

  std::string display() const {
    return concat("backup destination marker is unreadable: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// A paired host refused to record the pairing a request was signed with
// (its first request claims it): the host shows the pairing's code again,
// so whoever uses it next owns it. Whether the host's disk was full.
struct DestinationPairingNotRecorded {
  bool out_of_space = false;

  std::string display() const {
    if (out_of_space) {
      return "the backup host is out of space, so it could not record this pairing: pair again "
             "once it has space";
    }
    return "the backup host could not record this pairing: pair again";
  }
  void debug_fields(DebugFields& out) const {
    out.word("out_of_space", out_of_space ? "true" : "false");
  }
};

struct BackupRegistryUnreadable {
  RegistryFault fault;

  std::string display() const {
    return concat("the backup destination registry could not be read: ",
                  registry_fault_name(fault));
  }
  void debug_fields(DebugFields& out) const { out.word("fault", registry_fault_name(fault)); }
};

struct BackupRegistryEntryInvalid {
  FixedText reason;

  std::string display() const {
    return concat("the backup destination could not be registered: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct BackupRegistryFull {
  std::uint64_t max;

  std::string display() const {
    return concat("the backup destination registry is full (", max, " destinations)");
  }
  void debug_fields(DebugFields& out) const { out.field("max", max); }
};

struct BackupDestinationNotRegistered {
  std::string display() const { return "the destination registry holds no entry with that id"; }
};

struct BackupDestinationFormatRetired {
  std::uint32_t found;
  std::uint32_t minimum;

  std::string display() const {
    return concat("this backup destination uses format v", found,
                  ", which this version of Quillmark no longer reads (it reads v", minimum,
                  " and newer)");
  }
  void debug_fields(DebugFields& out) const { out.field("found", found).field("minimum", minimum); }
};

struct BackupDestinationInsideNotebook {
  std::string display() const { return "a backup destination cannot be inside a notebook folder"; }
};

}  // namespace qm::svc_error

namespace qm {

// Whether `error` says the destination has no room for a write: a folder's
// full volume or spent quota (DestinationUnavailable::out_of_space), or a
// paired host's refusal for space (DestinationInsufficientSpace).
inline bool is_destination_full(const SvcFileError& error) {
  if (const auto* unavailable = error.get<svc_error::DestinationUnavailable>()) {
    return unavailable->out_of_space();
  }
  return error.is<svc_error::DestinationInsufficientSpace>();
}

// The refusal for space of a write that failed for want of room, from
// figures read after the failure: `required` the bytes it needed,
// `available` those free now. Short of bytes when the figures show it;
// else short of room for new files, since figures that cover the need
// cannot be why it failed.
inline svc_error::DestinationInsufficientSpace space_refusal_after_failure(
    std::uint64_t required, std::uint64_t available) {
  if (available < required) return {required, available};
  return {required, available, svc_error::SpaceShortOf::file_entries};
}

}  // namespace qm
