// Private to the folder transport: a key's segments and the opening of one
// folder below another without following a link.
#pragma once

#include <string>
#include <vector>

#include "backup/objects/object_key.h"
#include "platform/fs.h"

namespace qm::filesystem {

// The '/'-separated segments of a key: the folders on its way, then the
// object's own name.
std::vector<std::string> segments_of(const ObjectKey& key);

// The folder `name` inside `dir_fd`, never through a link: a link there
// fails with ELOOP, whatever it points to.
IoResult<UniqueFd> open_folder_at(int dir_fd, const std::string& name);

}  // namespace qm::filesystem
