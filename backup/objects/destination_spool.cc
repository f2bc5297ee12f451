/*
 * Copies a stream into a temporary work file while hashing it, and hands over file and digest only
 * if the length was exactly as declared. Each piece read is written first, then hashed and
 * counted. An early return drops the file object, which removes the file.
 */
#include "backup/objects/destination_spool.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "backup/objects/buffered_file.h"
#include "backup/objects/errors/backup.h"
#include "platform/work_folder.h"

namespace qm {
namespace backup::destination_spool_detail {

constexpr std::size_t kReadBuffer = 65'536;

// `what` must end with its own separator, since the kind's text is joined straight onto it.
SvcFileError spool_failure(std::string_view what, const IoError& error) {
  return svc_error::BackupIo{"write", svc_error::concat(what, error.kind_text())};
}

}  // namespace backup::destination_spool_detail

SvcResult<Spool> destination::create_spool_file(ByteReader& source, std::uint64_t declared_length) {
  return create_spool_file(source, declared_length, work_file_names());
}

SvcResult<Spool> destination::create_spool_file(ByteReader& source, std::uint64_t declared_length,
                                                const TempNameSource& names) {
  using namespace backup::destination_spool_detail;
  auto file = create_work_file(names);
  if (!file) return std::unexpected(spool_failure("a spool could not be created: ", file.error()));

  std::vector<std::uint8_t> buffer(kReadBuffer);
  // Borrows the descriptor, so `file` must stay in place until the last flush.
  BufferedFile out(file->fd());
  Sha256 digest;
  std::uint64_t count = 0;
  // Up to one byte past the declared length (saturating, so the largest
  // length cannot wrap to 0).
  const std::uint64_t limit = std::max(declared_length, declared_length + 1);
  while (count < limit) {
    // With 100,000 declared the limit is 100,001, so full reads ask for 65,536 bytes and then
    // 34,465.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, limit - count));
    auto n = source.read(std::span(buffer).first(want));
    if (!n) return std::unexpected(spool_failure("the source could not be read: ", n.error()));
    if (*n == 0) break;
    const auto piece = std::span<const std::uint8_t>(buffer).first(*n);
    if (auto written = out.write(piece); !written) {
      return std::unexpected(spool_failure("a spool could not be written: ", written.error()));
    }
    digest.update(piece);
    count += *n;
  }
  // Up to 8 KiB may still be held, and BufferedFile has no destructor that would write it out.
  if (auto flushed = out.flush(); !flushed) {
    return std::unexpected(spool_failure("a spool could not be flushed: ", flushed.error()));
  }
  // Catches both directions: with 10 declared, a short source ends at 7, say, and a longer one
  // stops at 11.
  if (count != declared_length) {
    return std::unexpected(
        svc_error::BackupIo{"write", byte_stream::declared_length_reason(count, declared_length)});
  }
  return Spool{std::move(*file), digest.finish()};
}

}  // namespace qm
