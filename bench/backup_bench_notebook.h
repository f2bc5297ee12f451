// The notebook the backup benchmark backs up: a bundle made by the bundle
// store, generated from a seed. About nine tenths of its bytes are blob
// files of random (incompressible) bytes, stored through the blob store with
// their rows, sized as a user's are: most are attachments of 4 KiB to
// 256 KiB, one in seven a photo or a scan of 256 KiB to 8 MiB, each drawn
// on a log scale within its kind (about 2,300 blobs in 1 GiB); the rest is
// the database: pages under one group, each with a rich-text document of a
// heading and paragraphs of words made of syllables.
//
// The bundle is closed between calls, so that a backup in another process
// can open it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qm::bench {

struct GeneratedNotebook {
  std::filesystem::path root;
  std::uint64_t blobs = 0;       // blob files
  std::uint64_t blob_bytes = 0;  // their bytes
  std::uint64_t pages = 0;
};

// Makes the bundle at `root` (which must not exist) of about `bytes` in all.
GeneratedNotebook generate_notebook(const std::filesystem::path& root, std::uint64_t bytes,
                                    std::uint64_t seed);

// Replaces `share` of the notebook's blobs (at least one), picked at random,
// with new ones of the same sizes: each old file and row removed, each new
// content stored through the blob store. Answers how many were replaced.
std::uint64_t replace_blobs(const GeneratedNotebook& notebook, double share,
                            std::mt19937_64& random);

// The bytes of every regular file below `folder` (0 when it is absent).
std::uint64_t bytes_below(const std::filesystem::path& folder);

}  // namespace qm::bench
