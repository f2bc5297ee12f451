// destination::create_spool_file: turns a stream of declared length into a
// private temporary file with a known SHA-256, as the remote transports need
// before they send a body whose digest goes first. Memory stays constant
// (one 64 KiB read buffer and an 8 KiB write buffer) whatever the length.
#pragma once

#include <cstdint>
#include <filesystem>

#include "backup/objects/byte_stream.h"
#include "errors/error.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace qm {

// The spooled bytes and their digest. The file is open for reading and
// writing (seek to 0 to read it again) and is removed when the spool goes;
// its length is the declared length the caller passed.
struct Spool {
  PrivateTempFile file;
  Sha256Digest sha256{};
};

namespace destination {

// Copies `source` into a new private temporary file in the system's
// temporary folder, reading at most one byte past `declared_length` so that
// a longer source is noticed without reading it all. Every failure is
// `BackupIo` with step "write" and leaves no file behind:
//   "a spool could not be created: {kind}"
//   "the source could not be read: {kind}"   (no read is retried)
//   "a spool could not be written: {kind}"
//   "a spool could not be flushed: {kind}"
//   "{count} bytes arrived, not the {declared} declared"
// where {kind} is the failure's category text ("permission denied").
SvcResult<Spool> create_spool_file(ByteReader& source, std::uint64_t declared_length);
// The same, naming the temporary files with `names`.
SvcResult<Spool> create_spool_file(ByteReader& source, std::uint64_t declared_length,
                                   const TempNameSource& names);

}  // namespace destination
}  // namespace qm
