// The folders a destination's objects are written under. A backup puts
// every object of a generation below one of them; everything else it keeps
// at a destination (the lease, the reclaim watermark, the encryption
// declaration, the destination marker, a folder's reserve) lies at the top.
// Whatever else a destination holds is not the program's: no housekeeping
// reaches it.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace qm::object_layout {

inline constexpr std::array<std::string_view, 5> kFolders = {"generations", "snapshots", "blobs",
                                                             "attachments", ".settings"};

// Whether `name`, a top-level folder of a destination, is one of them
// (compared exactly: "Blobs" and "blobs-old" are the user's).
constexpr bool is_layout_folder(std::string_view name) {
  return std::ranges::find(kFolders, name) != kFolders.end();
}

}  // namespace qm::object_layout
