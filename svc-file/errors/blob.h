// Errors of the content-addressed blob store: hashes, content files and
// their sizes and reference counts.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

struct InvalidBlobHash {
  std::string display() const { return "invalid blob hash format"; }
};

struct BlobMissingOnDisk {
  std::string hash;

  std::string display() const { return concat("blob with hash '", hash, "' not found on disk"); }
  void debug_fields(DebugFields& out) const { out.field("hash", hash); }
};

// `hash` is empty when the failure came before the hash was known.
struct BlobIo {
  std::string hash;
  IoError source;

  std::string display() const {
    return concat("blob io error for hash '", hash, "': ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("hash", hash).field("source", source); }
};

struct BlobSizeMismatch {
  std::string hash;
  std::uint64_t stored;
  std::uint64_t supplied;

  std::string display() const {
    return concat("blob size mismatch for hash '", hash, "': stored ", stored, ", supplied ",
                  supplied);
  }
  void debug_fields(DebugFields& out) const {
    out.field("hash", hash).field("stored", stored).field("supplied", supplied);
  }
};

// Nothing raises it; it keeps its place and text in the shared vocabulary.
struct BlobRefcountUnderflow {
  std::string hash;

  std::string display() const { return concat("blob refcount underflow for hash '", hash, "'"); }
  void debug_fields(DebugFields& out) const { out.field("hash", hash); }
};

}  // namespace qm::svc_error
