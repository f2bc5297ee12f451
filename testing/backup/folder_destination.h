// Folder destinations for the tests, each a fresh empty folder in its own
// temporary directory: plain, and sealed with the test key
// (sealed_destination.h). The engine's tests drive either behind a
// ScriptedDestination (scripted_transport.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "backup/transport/folder_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

struct FolderDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  FolderTransport& transport() { return folder; }
  // The folder its objects lie in as files.
  const std::filesystem::path& stored_folder() const { return dir.path(); }

  TempDir dir;
  FolderTransport folder{dir.path(), "destination-id"};
};

using SealedFolderDestination = SealedDestination<FolderDestination>;

}  // namespace qm::testing
