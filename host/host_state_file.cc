#include "host/host_state_file.h"

#include <fcntl.h>

#include "platform/owned_temp.h"

namespace qm::host_state_file {

IoResult<void> write(const std::filesystem::path& folder, std::string_view name,
                     std::string_view bytes) {
  auto temp = create_private_temp_file(folder, [] { return owned_temp::name(kTempPrefix); });
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto w = write_all(temp->fd(), bytes); !w) return w;
  if (auto s = fsync_fd(temp->fd()); !s) return s;
  if (auto p = temp->persist(folder / name); !p) return p;
  return fsync_dir(folder);
}

void sweep(const std::filesystem::path& folder) {
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    owned_temp::sweep(dir.get(), kTempPrefix);
  }
}

}  // namespace qm::host_state_file
