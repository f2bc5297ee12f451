// The host's durable write of a file in its state folder (its key and
// certificate, the pairings' secrets and marks): a private temporary file
// under a name of the host's own (platform/owned_temp.h), written, synced,
// renamed into place, and the folder synced. A host killed midway leaves
// that temporary file, which may hold a secret; whatever loads the folder
// sweeps it once its writer has ended, and nothing else.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fs.h"

namespace qm::host_state_file {

inline constexpr std::string_view kTempPrefix = ".quillmark-tmp-host-";

// Writes `bytes` as `folder / name` (0600): once this answers, the file
// survives a crash. On failure the temporary file is removed and the file
// in place, if any, is as it was.
IoResult<void> write(const std::filesystem::path& folder, std::string_view name,
                     std::string_view bytes);

// Removes the temporary files of `folder` that killed writes of an ended
// host of this computer left. A live host's, another computer's and every
// other file stay; failures are ignored (a leftover goes at the next load).
void sweep(const std::filesystem::path& folder);

}  // namespace qm::host_state_file
