/*
 * Replaces state files through a temporary name and clears leftovers; both functions share
 * kTempPrefix, so the sweep finds what a killed write left.
 */
#include "host/host_state_file.h"

#include <fcntl.h>

#include "platform/durable_replace.h"
#include "platform/owned_temp.h"

namespace qm::host_state_file {

IoResult<void> write(const std::filesystem::path& folder, std::string_view name,
                     std::string_view bytes) {
  const DurableReplace how{.folder = folder,
                           .file_name = std::string(name),
                           .temp_names = [] { return owned_temp::name(kTempPrefix); },
                           .mode = 0600};
  auto written = durable_replace(how, bytes);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

void sweep(const std::filesystem::path& folder) {
  // A folder that cannot be opened, or is not a directory, is passed over without an error.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    owned_temp::sweep(dir.get(), kTempPrefix);
  }
}

}  // namespace qm::host_state_file
