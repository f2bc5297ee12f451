// The body of a request after its head, hashed as it arrives: the bytes
// read with the head first, then the connection, never past Content-Length.
// Its last read checks the SHA-256 of everything against the signed digest
// and fails on a difference, so that the folder's writer drops its
// temporary file. An unsigned body (the pairing routes') has no digest to
// meet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backup/objects/byte_stream.h"
#include "host/host_server_tls.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace qm {

class RequestBody final : public ByteReader {
 public:
  enum class Fault { none, cut, digest };

  RequestBody(host_server_tls::TlsStream& stream, std::string early, std::uint64_t length,
              std::optional<Sha256Digest> signed_digest)
      : stream_(stream),
        early_(std::move(early)),
        left_(length),
        length_(length),
        signed_(signed_digest) {
    if (early_.size() > left_) early_.resize(static_cast<std::size_t>(left_));
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

  // Reads the whole body into memory (the small bodies of the other routes).
  std::optional<std::string> read_whole();

  Fault fault() const { return fault_; }
  std::uint64_t length() const { return length_; }

 private:
  IoResult<std::size_t> finish();

  host_server_tls::TlsStream& stream_;
  std::string early_;
  std::uint64_t left_;
  std::uint64_t length_;
  std::optional<Sha256Digest> signed_;
  Sha256 hash_;
  bool finished_ = false;
  bool matched_ = false;
  Fault fault_ = Fault::none;
};

}  // namespace qm
