/*
 * Feeds a request body to its reader piece by piece, first from early_ and then from the
 * connection, with left_ counting down what is still owed. Once left_ is 0, the next read goes to
 * finish, so a caller learns the digest's verdict only by reading on until it gets 0 or an error.
 */
#include "host/host_request_body.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qm {
namespace host::host_request_body_detail {

constexpr std::size_t kChunk = 65'536;

}  // namespace host::host_request_body_detail

IoResult<std::size_t> RequestBody::read(std::span<std::uint8_t> buffer) {
  // This 0 says nothing about the digest, as finish has not run.
  if (buffer.empty()) return 0;
  if (left_ == 0) return finish();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
  std::size_t n = 0;
  if (!early_.empty()) {
    n = std::min(want, early_.size());
    std::copy_n(early_.begin(), n, reinterpret_cast<char*>(buffer.data()));
    early_.erase(0, n);
  } else {
    n = stream_.read_some({reinterpret_cast<char*>(buffer.data()), want});
    if (n == 0) {
      fault_ = Fault::cut;
      return std::unexpected(IoError::from_errno(ECONNRESET));
    }
  }
  hash_.update(buffer.first(n));
  left_ -= n;
  return n;
}

std::optional<std::string> RequestBody::read_whole() {
  std::string out;
  std::vector<std::uint8_t> buffer(host::host_request_body_detail::kChunk);
  for (;;) {
    auto n = read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

IoResult<std::size_t> RequestBody::finish() {
  // The hash is closed once; later reads at the end repeat the stored verdict.
  if (!finished_) {
    finished_ = true;
    matched_ = !signed_ || hash_.finish() == *signed_;
  }
  if (matched_) return 0;
  fault_ = Fault::digest;
  return std::unexpected(IoError::from_errno(EBADMSG));
}

}  // namespace qm
