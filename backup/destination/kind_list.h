// The kinds of destination, listed once: a folder, opened by its path, and
// the saved kinds, connected through their registry entry. Each kind is a
// traits struct that names its transport and, when it is saved, its
// location (its registry row), its connect capture, its words and the
// functions every place that handles saved destinations calls for it
// (SavedKind below; ConnectableKind in destination_dispatch_connect.h).
//
// Every list of kinds is derived from the one line below: what an open
// answers (OpenedDestination, UnkeyedDestination), what a connect builds and
// captures (ConnectedTransport, TransportConnector::Connect), where a saved
// destination is (StoredAddress, and the commands' DestinationLocation) and
// which runs the engine compiles once (backup_run_steps.h). A place that
// handles kinds one by one visits them and calls the kind's own function
// (KindOf), so it never names a kind.
//
// A new kind is one entry here plus what it touches:
//   - its own files: its transport (backup/transport), and its kind header
//     and source here (object_store_kind.h and host_kind.h are the models),
//     offering what SavedKind below and ConnectableKind
//     (destination_dispatch_connect.h) ask, its secret's read and forget
//     among them; a kind that lacks any of it fails the static_asserts at
//     the end of those files;
//   - in the commands (api-host/backup): its connection test's problem
//     (ConnectionProblemOf in destination_records.h; without it the
//     commands' records do not compile), that problem's texts and its probe
//     (destination_dispatch_probe.cc: text_of_kind and test_location), and
//     how a destination is described (describe_location in
//     destination_dispatch.cc), each an overload the commands' visits call,
//     so each is a build error until written;
//   - its save command, its records and its line in the command table, as
//     every command's (desktop/command_task.h).
// The removal, the listing, the credential state and the refused pairing's
// check go through this list and the kind's own functions, and need
// nothing more.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "backup/destination/host_kind.h"
#include "backup/destination/object_store_kind.h"
#include "backup/format/credential_store.h"
#include "backup/transport/folder_transport.h"
#include "errors/error.h"
#include "records/json_writer.h"

// `EACH(K)` for the traits K of every saved kind, then of every kind.
#define QM_SAVED_DESTINATION_KINDS(EACH) EACH(ObjectStoreKind) EACH(HostKind)
#define QM_DESTINATION_KINDS(EACH) EACH(FolderKind) QM_SAVED_DESTINATION_KINDS(EACH)

namespace qm {

// A folder: opened by its path, never saved, so it has a transport only.
struct FolderKind {
  using Transport = FolderTransport;
};

// A list of types, made into a variant (`into<std::variant>`) or mapped one
// by one (`each<DestinationAccess>`).
template <class... T>
struct TypeList {
  template <template <class...> class To>
  using into = To<T...>;
  template <template <class> class Each>
  using each = TypeList<Each<T>...>;

  // Only named in decltype, to build a list from the entries above: the
  // list with one more type.
  template <class U>
  friend TypeList<T..., U> operator+(TypeList, std::type_identity<U>);
};

#define QM_DESTINATION_KIND_TYPE(K) \
  +std::type_identity<K> {          \
  }
using DestinationKinds = decltype(TypeList<> {} QM_DESTINATION_KINDS(QM_DESTINATION_KIND_TYPE));
using SavedKinds = decltype(TypeList<> {} QM_SAVED_DESTINATION_KINDS(QM_DESTINATION_KIND_TYPE));
#undef QM_DESTINATION_KIND_TYPE

template <class K>
using TransportOf = typename K::Transport;
template <class K>
using LocationOf = typename K::Location;
template <class K>
using ConnectOf = typename K::Connect;

using DestinationTransports = DestinationKinds::each<TransportOf>;
using SavedTransports = SavedKinds::each<TransportOf>;

// The saved kind a location or a connect capture belongs to, for a visit:
//   std::visit([](const auto& at) { return KindOf<decltype(at)>::location_text(at); }, location)
template <class T>
using KindOf = typename std::remove_cvref_t<T>::Kind;

// The saved kinds' words, in the list's order: as the registry file stores
// them, as the commands' replies show them, as the events name them.
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> stored_words(TypeList<K...>) {
  return {K::kStoredWord...};
}
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> reply_words(TypeList<K...>) {
  return {K::kReplyWord...};
}
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> event_words(TypeList<K...>) {
  return {K::kEventWord...};
}

// What the registry, its file, the credential state and the commands ask of
// every saved kind K, for its location `at`.
template <class K>
concept SavedKind = requires(const typename K::Location& at, records::JsonWriter& writer,
                             DestinationCredentialStore& store, std::string_view entry_id) {
  typename K::Transport;
  typename K::Connect;
  requires std::same_as<typename K::Location::Kind, K>;
  requires std::same_as<typename K::Connect::Kind, K>;
  // Its "kind" in the registry file, in replies and in events.
  { K::kStoredWord } -> std::convertible_to<std::string_view>;
  { K::kReplyWord } -> std::convertible_to<std::string_view>;
  { K::kEventWord } -> std::convertible_to<std::string_view>;
  // Whether the registry may serve the location (host_entry::is_usable).
  { K::is_usable(at) } -> std::same_as<bool>;
  // Why a location that is not usable cannot be saved.
  { K::unusable_reason(at) } -> std::same_as<FixedText>;
  // The first of its texts that a request's head cannot carry, named.
  { K::control_character_refusal(at) } -> std::same_as<std::optional<FixedText>>;
  // Its keys of a registry row, after "kind".
  { K::write_row_fields(writer, at) } -> std::same_as<void>;
  // The location as the events and the removal disclosure name it.
  { K::location_text(at) } -> std::same_as<std::string>;
  // The entry's secret as the credential store answers for it.
  { K::read_secret(store, entry_id) };
  { K::read_secret(store, entry_id).has_value() } -> std::same_as<bool>;
  // Forgets that secret, when its entry is removed.
  { K::forget_secret(store, entry_id) } -> std::same_as<KeyStoreResult<void>>;
  // The removal events' keys for the secret: its state, and whether it went.
  { K::kSecretStateKey } -> std::convertible_to<std::string_view>;
  { K::kSecretForgottenKey } -> std::convertible_to<std::string_view>;
};

// Checks every kind of a list of saved kinds: the build's error names the
// kind that falls short (`RequireSavedKind<K>`).
template <class K>
struct RequireSavedKind : std::true_type {
  static_assert(SavedKind<K>, "a saved kind offers what every saved kind offers (kind_list.h)");
};
template <class... K>
constexpr bool check_saved_kinds(TypeList<K...>) {
  return (RequireSavedKind<K>::value && ...);
}
static_assert(check_saved_kinds(SavedKinds{}));

}  // namespace qm
