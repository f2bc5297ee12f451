/*
 * Names are built from a prefix, a process identity, this computer's part and random characters,
 * and is_stale takes them apart again in the same order. Both sweeps list a folder and unlink the
 * files that is_stale picks; they differ in whether the prefix is given or read out of each name.
 * The machine part is shared by the building and the checking, so a change to the form must be
 * made on both sides.
 */
#include "platform/owned_temp.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/folder_listing.h"
#include "platform/fs.h"
#include "platform/process_identity.h"
#include "platform/work_folder.h"

namespace qm::owned_temp {
namespace owned_temp_detail {

constexpr std::size_t kMachineChars = 12;
constexpr std::size_t kRandomChars = 6;
// The machine part of names made where this computer has no identity.
constexpr std::string_view kNoMachine = "local";

// This computer's part of a name, read once.
const std::string& machine_part() {
  // The static is set on the first call, and C++ makes that safe between threads. Later calls
  // return the same string, so names made and checked in one process agree.
  static const std::string part = [] {
    auto id = this_machine();
    return id ? id->substr(0, kMachineChars) : std::string(kNoMachine);
  }();
  return part;
}

// Removes the regular files of the open folder `dir_fd` (borrowed) whose
// names `doomed` picks, ignoring failures.
void remove_files_at(int dir_fd, const std::function<bool(std::string_view)>& doomed) {
  auto entries = list_folder(dir_fd);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    // Unlinking relative to the descriptor keeps the removal in the folder that was listed, even
    // if its path is renamed meanwhile.
    if (entry.kind != FolderEntry::Kind::File || !doomed(entry.name)) continue;
    (void)::unlinkat(dir_fd, entry.name.c_str(), 0);
  }
}

}  // namespace owned_temp_detail

std::string stem(std::string_view prefix) { return stem(prefix, this_process()); }

std::string stem(std::string_view prefix, const ProcessIdentity& maker) {
  return std::string(prefix) + maker.tag() + "-" + owned_temp_detail::machine_part() + "-";
}

std::string name(std::string_view prefix) { return random_name_after(stem(prefix)); }

bool is_stale(std::string_view file_name, std::string_view prefix) {
  using namespace owned_temp_detail;
  if (!file_name.starts_with(prefix)) return false;
  std::string_view rest = file_name.substr(prefix.size());
  auto maker = ProcessIdentity::from_name(rest);
  if (!maker) return false;
  // The tag's length tells how many characters the identity took, so what is left starts at the
  // dash before the machine part.
  rest.remove_prefix(maker->tag().size());
  // "-<machine>-XXXXXX", of this computer when it has an identity.
  const std::string& machine = machine_part();
  // With a 12-character machine part the rest must be 12 + 6 + 2 = 20 characters: dashes at 0 and
  // 13, the machine part at 1 to 12. The size is tested before the indexing, which keeps it in
  // range.
  if (machine == kNoMachine || rest.size() != machine.size() + kRandomChars + 2 ||
      !rest.starts_with('-') || rest.substr(1, machine.size()) != machine ||
      rest[machine.size() + 1] != '-') {
    return false;
  }
  // Asked last, because a process id means something only on the computer that gave it.
  return !still_running(*maker);
}

bool knows_this_computer() {
  return owned_temp_detail::machine_part() != owned_temp_detail::kNoMachine;
}

void sweep(int dir_fd, std::string_view prefix) {
  owned_temp_detail::remove_files_at(
      dir_fd, [prefix](std::string_view file_name) { return is_stale(file_name, prefix); });
}

void sweep_every_kind(const std::filesystem::path& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  owned_temp_detail::remove_files_at(dir.get(), [](std::string_view file_name) {
    if (!file_name.starts_with(kFilePrefixStart)) return false;
    // In ".quillmark-tmp-save-41-7-..." the search starts at 15, after the common start, and finds
    // the dash at 19, so the prefix is ".quillmark-tmp-save-". A kind therefore ends at its first
    // dash.
    const std::size_t dash = file_name.find('-', kFilePrefixStart.size());
    return dash != std::string_view::npos && is_stale(file_name, file_name.substr(0, dash + 1));
  });
}

}  // namespace qm::owned_temp
