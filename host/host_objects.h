// What the host adds to a folder destination: each object's SHA-256, kept
// with the object as the extended attribute "user.quillmark.sha256" (set on
// the temporary file before it takes the key's place, so that a digest never
// describes another body), and the object opened for streaming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/objects/object_key.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace qm::host_objects {

inline constexpr const char* kDigestAttribute = "user.quillmark.sha256";

// Labels an open file with `digest`. A file system without user attributes
// is no failure: the digest is then computed when asked for.
IoResult<void> label(int fd, const Sha256Digest& digest);

// The file's digest as 64 lower-case hexadecimal digits: its label, or
// computed from its bytes (and labelled) when it has none.
IoResult<std::string> digest(int fd);

struct OpenObject {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// The object's regular file below `root`, no link followed; ENOENT when
// absent (a folder or link at the key counts as absent).
IoResult<OpenObject> open(const std::filesystem::path& root, const ObjectKey& key);

}  // namespace qm::host_objects
