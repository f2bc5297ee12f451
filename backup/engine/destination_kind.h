// What the engine asks of an opened destination beyond its objects: whether
// it is sealed, its destination id, the naming of its objects and the layer
// that holds them as stored. A
// destination comes as its transport, possibly behind wrappers (the
// envelope, a run's lease, a test's script) that offer the one below as
// `inner()`; each question is answered by the first layer that knows.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "backup/format/object_naming.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::destination_kind {

template <class T>
concept HasBackupKey = requires(const T& t) {
  { t.backup_key() } -> std::convertible_to<std::span<const std::uint8_t, 32>>;
};
template <class T>
concept HasInner = requires(T& t) { t.inner(); };
template <class T>
concept NamesDestination = requires(T& t) {
  { t.destination_id() } -> std::convertible_to<std::string>;
};

template <class T>
using InnerOf = std::remove_reference_t<decltype(std::declval<T&>().inner())>;

// Whether `T` reads through the envelope, itself or below its wrappers.
template <class T>
constexpr bool is_sealed() {
  if constexpr (HasBackupKey<T>) {
    return true;
  } else if constexpr (HasInner<T>) {
    return is_sealed<InnerOf<T>>();
  } else {
    return false;
  }
}

// The envelope's backup key, lent read-only.
template <class T>
  requires(is_sealed<T>())
std::span<const std::uint8_t, 32> backup_key_of(T& destination) {
  if constexpr (HasBackupKey<T>) {
    return destination.backup_key();
  } else {
    return backup_key_of(destination.inner());
  }
}

// The destination id of the first layer that names one.
template <class T>
std::string destination_id_of(T& destination) {
  if constexpr (NamesDestination<T>) {
    return std::string(destination.destination_id());
  } else {
    static_assert(HasInner<T>, "an opened destination names itself");
    return destination_id_of(destination.inner());
  }
}

// Plain naming, or at a sealed destination the keyed naming under the
// object-name key derived from its backup key (wiped when the naming goes).
template <class T>
ObjectNaming naming_of(T& destination) {
  if constexpr (is_sealed<T>()) {
    return ObjectNaming::keyed(naming::object_name_key(backup_key_of(destination)));
  } else {
    return ObjectNaming::plain();
  }
}

// The first layer that deletes objects: the transport under the envelope at
// a sealed destination. It lists stored names with their stored sizes,
// deletes, and keeps the lease, none of which the envelope wraps.
template <class T>
auto& stored_objects_of(T& destination) {
  if constexpr (DeletesObjects<T>) {
    return destination;
  } else {
    static_assert(HasInner<T>, "an opened destination deletes through some layer");
    return stored_objects_of(destination.inner());
  }
}

// A layer that holds a command's lease and keeps it around each request
// (LeaseKeptStore): `lease()` answers the held lease, or null.
template <class T>
concept HoldsLease = requires(T& t) { t.lease(); };

// `request` (answering SvcResult) on the layer that stores the objects of
// `destination`, kept by the lease a layer above it holds (HeldLease::kept:
// refreshed when due first, watched while it runs), so that a delete or a
// listing there keeps the lease as a transfer does; as it stands where no
// layer holds one. A failure to keep the lease answers in place of the
// request, which then does not run.
template <class T, class F>
auto under_lease(T& destination, F&& request) {
  if constexpr (HoldsLease<T>) {
    if (auto* held = destination.lease()) {
      return held->kept([&] { return request(stored_objects_of(destination)); });
    }
    return request(stored_objects_of(destination));
  } else if constexpr (DeletesObjects<T> || !HasInner<T>) {
    return request(stored_objects_of(destination));
  } else {
    return under_lease(destination.inner(), std::forward<F>(request));
  }
}

// The failure to keep the lease that a layer of `destination` holds
// (HeldLease::failure), as a value: none while it is kept, or where no
// layer holds one. A request that failed while this is none failed for
// its object alone.
template <class T>
std::optional<SvcFileError> lease_failure_of(T& destination) {
  if constexpr (HoldsLease<T>) {
    if (auto* held = destination.lease()) return held->failure();
    return std::nullopt;
  } else if constexpr (DeletesObjects<T> || !HasInner<T>) {
    return std::nullopt;
  } else {
    return lease_failure_of(destination.inner());
  }
}

}  // namespace qm::destination_kind
