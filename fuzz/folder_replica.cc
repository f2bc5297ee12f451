// A folder's destination marker, read as the opening of a folder
// destination reads it from the disk: whatever the bytes, the opening
// answers, a marker it accepts yields exactly its stored id, and a marker
// that does not read is left as it was.
#include "backup/destination/folder_replica.h"

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "backup/objects/destination_marker.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs.h"

int qm::fuzz::folder_replica_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::filesystem::path folder = fuzz::scratch_folder() / "folder";
  std::filesystem::create_directories(folder);
  const std::filesystem::path marker = folder / std::string(DestinationMarker::kObjectKey);
  const std::string bytes(fuzz::as_text(data, size));
  {
    UniqueFd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fuzz::expect(static_cast<bool>(file) && write_all(file.get(), bytes),
                 "the scratch marker can be written");
  }
  auto opened = destination::open_folder_replica(folder.string());
  if (opened) {
    fuzz::expect(DestinationMarker::parse(bytes) == opened->destination_id(),
                 "an accepted marker yields its stored id");
  }
  fuzz::expect(read_file(marker) == bytes, "the marker is never rewritten");
  return 0;
}
