// The kinds of destination, each named by its transport, listed once: a
// folder, opened by its path, and the saved kinds, connected through their
// registry entry. Every list of kinds is derived from these two: what an
// open answers (OpenedDestination, UnkeyedDestination), what a connect
// builds (ConnectedTransport) and which runs the engine compiles once
// (backup_run_steps.h). A new kind is one entry here plus its own files
// (its transport, its connect function); a place that does not handle it
// fails to compile.
#pragma once

#include <type_traits>

#include "backup/transport/folder_transport.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/object_store_transport.h"

// `EACH(T)` for the transport T of every saved kind, then of every kind.
#define QM_SAVED_DESTINATION_KINDS(EACH) EACH(ObjectStoreTransport) EACH(HostTransport)
#define QM_DESTINATION_KINDS(EACH) EACH(FolderTransport) QM_SAVED_DESTINATION_KINDS(EACH)

namespace qm {

// A list of transports, made into a variant (`into<std::variant>`) or
// wrapped one by one (`each<DestinationAccess>`).
template <class... T>
struct TransportKinds {
  template <template <class...> class To>
  using into = To<T...>;
  template <template <class> class Each>
  using each = TransportKinds<Each<T>...>;

  // Only named in decltype, to build a list from the entries above: the
  // list with one more transport.
  template <class U>
  friend TransportKinds<T..., U> operator+(TransportKinds, std::type_identity<U>);
};

#define QM_DESTINATION_KIND_TYPE(T) \
  +std::type_identity<T> {          \
  }
using DestinationTransports =
    decltype(TransportKinds<> {} QM_DESTINATION_KINDS(QM_DESTINATION_KIND_TYPE));
using SavedTransports =
    decltype(TransportKinds<> {} QM_SAVED_DESTINATION_KINDS(QM_DESTINATION_KIND_TYPE));
#undef QM_DESTINATION_KIND_TYPE

}  // namespace qm
