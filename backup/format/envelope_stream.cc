/*
 * Seals a plaintext stream chunk by chunk as it is read, and opens sealed bytes chunk by chunk as
 * they are written. Both directions build each nonce from the object's prefix, a running counter
 * and a last-chunk flag, so they must agree on when the counter advances and which chunk is last.
 * The sealer knows the last chunk from the declared length; the opener learns it only when finish
 * is called, so it holds back one chunk until then. Both work in an AdapterMemory that holds the
 * key copy and the current chunk. The whole-object helpers at the end drive the same opener over a
 * buffer.
 */
#include "backup/format/envelope_stream.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/random.h"

namespace qm {
namespace backup::envelope_stream_detail {

// Only a last chunk may use this counter value. Any other chunk would need a successor, and
// incrementing would wrap to 0 and repeat a nonce under the same key.
constexpr std::uint32_t kCounterBound = std::numeric_limits<std::uint32_t>::max();

EnvelopeStreamError envelope_failure(EnvelopeError error) { return {error}; }

// Collects what an OpeningSink writes, for open_to_vec.
class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Writes into a buffer of fixed size, front to back, refusing what would
// not fit.
class SpanWriter final : public ByteWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) : rest_(out) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // The write is refused whole, before anything is copied, so the buffer is never overrun.
    if (bytes.size() > rest_.size()) {
      return std::unexpected(IoError::other("more plaintext than the sealed length allows"));
    }
    std::ranges::copy(bytes, rest_.begin());
    rest_ = rest_.subspan(bytes.size());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }

 private:
  std::span<std::uint8_t> rest_;
};

// Opens `sealed` whole into `out`: a write the opening could not finish is
// CorruptObject, a failed finish its own envelope error.
std::expected<void, EnvelopeError> open_whole_into(
    std::uint32_t chunk_size, std::span<const std::uint8_t, envelope::kKeyLen> key,
    std::span<const std::uint8_t> sealed, ByteWriter& out) {
  envelope::OpeningSink sink(key, chunk_size, out);
  // The typed cause is dropped here: a bad chunk and a refusing writer both become CorruptObject.
  if (!sink.write(sealed)) return std::unexpected(EnvelopeError::CorruptObject);
  auto total = std::move(sink).finish();
  if (!total) {
    // Null when the last chunk opened but the writer refused it; that Sink error also becomes
    // CorruptObject.
    const auto* envelope = std::get_if<EnvelopeError>(&total.error().value);
    return std::unexpected(envelope ? *envelope : EnvelopeError::CorruptObject);
  }
  return {};
}

}  // namespace backup::envelope_stream_detail

// Counter 0x01020304 gives bytes 01 02 03 04 after the prefix, then the flag. The flag keeps a
// chunk sealed as a middle one from opening as the last, which is how a cut object is noticed.
envelope::Nonce envelope::chunk_nonce(const Prefix& prefix, std::uint32_t counter, bool last) {
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[19] = static_cast<std::uint8_t>(counter >> 24);
  nonce[20] = static_cast<std::uint8_t>(counter >> 16);
  nonce[21] = static_cast<std::uint8_t>(counter >> 8);
  nonce[22] = static_cast<std::uint8_t>(counter);
  nonce[23] = last ? 1 : 0;
  return nonce;
}

// --- the adapters' memory -----------------------------------------------------

envelope::AdapterMemory::AdapterMemory(std::span<const std::uint8_t, kKeyLen> key,
                                       std::uint32_t chunk_size, std::span<std::uint8_t> lent) {
  // A lent span that is too short, including the empty default, is ignored and the adapter
  // allocates its own memory. A longer one is used only up to the needed size.
  const std::size_t size = adapter_memory_size(chunk_size);
  if (lent.size() >= size) {
    bytes_ = lent.first(size);
  } else {
    owned_ = SecretBytes::zeroed(size);
    bytes_ = owned_.mutable_bytes();
  }
  std::copy(key.begin(), key.end(), bytes_.begin());
}

// sodium_memzero is used because a compiler may drop a plain memset of memory that is not read
// again.
void envelope::AdapterMemory::wipe_key() { sodium_memzero(bytes_.data(), kKeyLen); }

void envelope::AdapterMemory::wipe_chunk() {
  sodium_memzero(bytes_.data() + kKeyLen, bytes_.size() - kKeyLen);
}

void envelope::AdapterMemory::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

// --- sealing ------------------------------------------------------------------

envelope::SealingReader::SealingReader(std::span<const std::uint8_t, kKeyLen> key,
                                       ByteReader& source, std::uint64_t declared,
                                       std::uint32_t chunk_size, std::span<std::uint8_t> memory)
    : memory_(key, chunk_size, memory),
      chunk_size_(chunk_size),
      source_(source),
      declared_(declared),
      remaining_(declared) {
  random_bytes(prefix_);
  // The first bytes handed out are the prefix itself. piece_ points into this object, so a copied
  // reader would read from the old one.
  piece_ = prefix_;
}

IoResult<std::size_t> envelope::SealingReader::read(std::span<std::uint8_t> buffer) {
  if (failure_) return std::unexpected(failure_->as_io_error());
  if (buffer.empty()) return 0;
  // Every sealed chunk holds at least its 16-byte tag, so one pass leaves something to hand out. A
  // read returns bytes from one piece only, even when the buffer has room for more.
  while (piece_.empty()) {
    if (finished_) return 0;
    if (auto failed = seal_next_chunk()) return fail(std::move(*failed));
  }
  const std::size_t n = std::min(buffer.size(), piece_.size());
  std::memcpy(buffer.data(), piece_.data(), n);
  piece_ = piece_.subspan(n);
  return n;
}

// The chunk is the last when it uses up the declared length. With 65,536-byte chunks and 65,537
// declared, the first chunk is sealed at counter 0 with flag 0, the second holds 1 byte at counter
// 1 with flag 1.
std::optional<EnvelopeStreamError> envelope::SealingReader::seal_next_chunk() {
  using namespace backup::envelope_stream_detail;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, remaining_));
  const std::span<std::uint8_t> chunk = memory_.chunk().first(length + kTagLen);
  const std::span<std::uint8_t> plain = chunk.first(length);
  auto got = fill(plain);
  if (!got) return EnvelopeStreamError{EnvelopeStreamError::Source{std::move(got.error())}};
  // With 65,541 declared and 65,540 supplied, the second chunk wants 5 bytes and gets 4, so
  // arrived is 65,541 - 5 + 4 = 65,540.
  if (*got < length) {
    return EnvelopeStreamError{
        EnvelopeStreamError::SourceLength{declared_, declared_ - remaining_ + *got, false}};
  }
  remaining_ -= length;
  const auto tag = chunk.subspan(length).first<kTagLen>();
  if (remaining_ == 0) {
    seal_in_place(plain, tag, chunk_nonce(prefix_, counter_, true), memory_.key());
    memory_.wipe_key();  // no chunk follows the last
    finished_ = true;
    // The source must end here: one more byte means it was longer.
    std::uint8_t extra = 0;
    // This check comes before piece_ is set, so the last chunk of an overlong source is not handed
    // out and no complete object results.
    auto more = fill(std::span(&extra, 1));
    if (!more) return EnvelopeStreamError{EnvelopeStreamError::Source{std::move(more.error())}};
    if (*more != 0) {
      return EnvelopeStreamError{EnvelopeStreamError::SourceLength{declared_, declared_ + 1, true}};
    }
  } else {
    if (counter_ == kCounterBound) return envelope_failure(EnvelopeError::CorruptObject);
    seal_in_place(plain, tag, chunk_nonce(prefix_, counter_, false), memory_.key());
    ++counter_;
  }
  // piece_ views the working memory, which the next chunk overwrites; read asks for that chunk
  // only once piece_ is empty.
  piece_ = chunk;
  return std::nullopt;
}

IoResult<std::size_t> envelope::SealingReader::fill(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = source_.read(into.subspan(got));
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A zero read means the end of the source, so a short count is the caller's sign that the
    // source ran out.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Dropping piece_ matters because it may point into the memory just wiped. failure_ makes later
// reads fail too, while last_error_ can be taken once.
IoResult<std::size_t> envelope::SealingReader::fail(EnvelopeStreamError error) {
  memory_.wipe();
  piece_ = {};
  failure_ = error;
  last_error_ = error;
  return std::unexpected(error.as_io_error());
}

// --- opening ------------------------------------------------------------------

envelope::OpeningSink::OpeningSink(std::span<const std::uint8_t, kKeyLen> key,
                                   std::uint32_t chunk_size, ByteWriter& sink,
                                   std::span<std::uint8_t> memory)
    : memory_(key, chunk_size, memory), chunk_size_(chunk_size), sink_(sink) {
  held_.reserve(std::size_t{chunk_size} + kTagLen);
}

IoResult<std::size_t> envelope::OpeningSink::write(std::span<const std::uint8_t> bytes) {
  if (failure_) return std::unexpected(failure_->as_io_error());
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  if (!prefix_) {
    // The prefix may arrive over several writes; until it is complete the bytes just wait in
    // held_.
    if (held_.size() < kPrefixLen) return bytes.size();
    prefix_.emplace();
    std::copy_n(held_.begin(), kPrefixLen, prefix_->begin());
    held_.erase(held_.begin(), held_.begin() + kPrefixLen);
  }
  // Exactly one chunk and its tag stay held: they may be the last chunk.
  const std::size_t stride = std::size_t{chunk_size_} + kTagLen;
  std::size_t opened = 0;
  // The comparison is strict: with exactly one stride left, that chunk could be the last and would
  // need the other flag in its nonce.
  while (held_.size() - opened > stride) {
    if (auto failed = open_chunk(std::span(held_).subspan(opened, stride), false)) {
      return fail(std::move(*failed));
    }
    opened += stride;
  }
  // Erased once after the loop, so the remaining bytes are moved once and not after each chunk.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(opened));
  return bytes.size();
}

std::expected<std::uint64_t, EnvelopeStreamError> envelope::OpeningSink::finish() && {
  using namespace backup::envelope_stream_detail;
  if (failure_) return std::unexpected(*failure_);
  // No complete prefix, or less than a tag after it, cannot be a sealed object, since even an
  // empty plaintext leaves a 16-byte tag.
  if (!prefix_ || held_.size() < kTagLen || held_.size() > std::size_t{chunk_size_} + kTagLen) {
    return std::unexpected(envelope_failure(EnvelopeError::Malformed));
  }
  // Errors found here are returned directly and are not kept for take_error.
  if (auto failed = open_chunk(held_, true)) return std::unexpected(std::move(*failed));
  return total_;
}

std::optional<EnvelopeStreamError> envelope::OpeningSink::open_chunk(
    std::span<const std::uint8_t> sealed, bool last) {
  using namespace backup::envelope_stream_detail;
  if (!last && counter_ == kCounterBound) return envelope_failure(EnvelopeError::CorruptObject);
  const std::size_t length = sealed.size() - kTagLen;
  const std::span<std::uint8_t> plain = memory_.chunk().first(length);
  // Decryption happens on a copy in the adapter's memory, so held_ contains only sealed bytes.
  std::copy_n(sealed.begin(), length, plain.begin());
  const auto tag = sealed.subspan(length).first<kTagLen>();
  if (!open_in_place(plain, tag, chunk_nonce(*prefix_, counter_, last), memory_.key())) {
    memory_.wipe_chunk();
    return envelope_failure(EnvelopeError::CorruptObject);
  }
  if (!last) ++counter_;
  total_ += length;
  auto written = write_all(sink_, plain);
  // plain views this memory, so the wipe must follow the write; it precedes the error check so
  // that both outcomes clear the key and plaintext.
  if (last) memory_.wipe();
  if (!written) return EnvelopeStreamError{EnvelopeStreamError::Sink{std::move(written.error())}};
  return std::nullopt;
}

IoResult<std::size_t> envelope::OpeningSink::fail(EnvelopeStreamError error) {
  memory_.wipe();
  failure_ = error;
  last_error_ = error;
  return std::unexpected(error.as_io_error());
}

std::expected<std::vector<std::uint8_t>, EnvelopeError> envelope::open_to_vec(
    std::uint32_t chunk_size, std::span<const std::uint8_t, kKeyLen> key,
    std::span<const std::uint8_t> sealed) {
  using namespace backup::envelope_stream_detail;
  std::vector<std::uint8_t> plain;
  VectorWriter out(plain);
  if (auto opened = open_whole_into(chunk_size, key, sealed, out); !opened) {
    return std::unexpected(opened.error());
  }
  return plain;
}

std::expected<SecretBytes, EnvelopeError> envelope::open_to_secret(
    std::uint32_t chunk_size, std::span<const std::uint8_t, kKeyLen> key,
    std::span<const std::uint8_t> sealed) {
  using namespace backup::envelope_stream_detail;
  // The length is worked out first so that the buffer can be allocated once at its final size.
  const std::optional<std::uint64_t> length = plaintext_size(sealed.size(), chunk_size);
  if (!length) return std::unexpected(EnvelopeError::Malformed);
  SecretBytes plain = SecretBytes::zeroed(static_cast<std::size_t>(*length));
  SpanWriter out(plain.mutable_bytes());
  if (auto opened = open_whole_into(chunk_size, key, sealed, out); !opened) {
    return std::unexpected(opened.error());
  }
  return plain;
}

}  // namespace qm
