// Folder destinations for the tests, each a fresh empty folder in its own
// temporary directory: plain, sealed (the test key, sealed_destination.h),
// and either of them behind a ScriptedTransport, the form the engine's
// tests drive.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "backup/transport/folder_transport.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

struct FolderDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  FolderTransport& transport() { return folder; }

  TempDir dir;
  FolderTransport folder{dir.path(), "destination-id"};
};

using SealedFolderDestination = SealedDestination<FolderDestination>;

// `Destination` (one of the above) with its transport behind a script.
// `plain()` is the transport that stores the bytes as they lie: the
// transport itself at a plain destination, the one under the envelope at a
// sealed one; another writer's and a reader's view without the key.
template <class Destination>
class ScriptedDestination {
 public:
  using Inner = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  static constexpr bool kSealed = requires(Destination& d) { d.inner(); };

  ScriptedTransport<Inner&>& transport() { return scripted_; }
  auto& plain() {
    if constexpr (kSealed) {
      return destination_.inner();
    } else {
      return destination_.transport();
    }
  }
  Destination& destination() { return destination_; }

 private:
  Destination destination_;
  ScriptedTransport<Inner&> scripted_{destination_.transport()};
};

}  // namespace qm::testing
