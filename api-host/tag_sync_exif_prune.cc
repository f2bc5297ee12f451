// The pruning of an EXIF block to the fields of the summary. A hostile
// block can name one large value from every entry of every directory, and
// the library copies each value it meets (twice): pruned, it meets at most
// ten values, each at most the block's size.
#include <array>
#include <optional>
#include <span>

#include "api-host/tag_sync_exif_block.h"

namespace qm::tag_sync {

namespace tag_sync_exif_prune_detail {

constexpr std::uint32_t kExifPointer = 0x8769, kGpsPointer = 0x8825;
constexpr std::uint32_t kAscii = 2, kLong = 4, kIfd = 13;
// The library reads no directory of more entries: it is left as it is.
constexpr std::size_t kMaxEntries = 256;

// A TIFF structure's numbers in its own byte order, written in place.
class Tiff {
 public:
  explicit Tiff(std::vector<std::uint8_t>& bytes) : bytes_(bytes), little_(bytes[0] == 'I') {}

  std::size_t size() const { return bytes_.size(); }

  std::uint32_t get(std::size_t at, std::size_t width) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t byte = little_ ? at + width - 1 - i : at + i;
      value = value << 8 | bytes_[byte];
    }
    return value;
  }

  void put(std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t byte = little_ ? at + i : at + width - 1 - i;
      bytes_[byte] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  bool little_;
};

bool is_packet(std::uint32_t tag) { return tag == 0x02BC || tag == 0x83BB || tag == 0x8649; }

// Prunes the directory at `offset` to the first entry of each of `kept`;
// returns the offsets of the Exif and GPS directories it names, when asked.
struct Named {
  std::optional<std::uint32_t> exif, gps;
};

Named prune_directory(Tiff& tiff, std::size_t offset, std::span<const std::uint32_t> kept,
                      bool follow) {
  Named named;
  if (offset > tiff.size() - 2) return named;
  const std::size_t count = tiff.get(offset, 2);
  if (count > kMaxEntries) return named;
  std::array<bool, 8> seen{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = offset + 2 + 12 * i;
    if (entry + 12 > tiff.size()) return named;
    const std::uint32_t tag = tiff.get(entry, 2);
    const std::uint32_t type = tiff.get(entry + 2, 2);
    const std::uint32_t values = tiff.get(entry + 4, 4);
    std::size_t which = kept.size();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (kept[k] == tag) which = k;
    }
    if (which == kept.size() || seen[which]) {
      if (is_packet(tag)) tiff.put(entry, 2, kStrippedPacketTag);
      tiff.put(entry + 4, 4, 0);
      continue;
    }
    seen[which] = true;
    if (follow && (tag == kExifPointer || tag == kGpsPointer)) {
      if (values != 1 || (type != kLong && type != kIfd)) {
        tiff.put(entry + 4, 4, 0);
        continue;
      }
      (tag == kExifPointer ? named.exif : named.gps) = tiff.get(entry + 8, 4);
    } else if (type == kAscii && values > kMaxExifBlockBytes) {
      tiff.put(entry + 4, 4, kMaxExifBlockBytes);
    } else if (type != kAscii && values > kMaxKeptValues) {
      tiff.put(entry + 4, 4, kMaxKeptValues);
    }
  }
  const std::size_t next = offset + 2 + 12 * count;
  if (next + 4 <= tiff.size()) tiff.put(next, 4, 0);
  return named;
}

}  // namespace tag_sync_exif_prune_detail

void prune_to_summary_fields(std::vector<std::uint8_t>& block) {
  using namespace tag_sync_exif_prune_detail;
  static constexpr std::array<std::uint32_t, 4> kFirst = {0x010F, 0x0110, kExifPointer,
                                                          kGpsPointer};
  static constexpr std::array<std::uint32_t, 4> kExif = {0x9003, 0x9004, 0x9011, 0x9012};
  static constexpr std::array<std::uint32_t, 4> kGps = {0x0001, 0x0002, 0x0003, 0x0004};
  if (block.size() < 8 || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return;
  Tiff tiff(block);
  if (tiff.get(2, 2) != 42) return;
  const std::uint32_t first = tiff.get(4, 4);
  const Named named = prune_directory(tiff, first, kFirst, true);
  // A directory named twice is pruned once, by the first list that names it.
  if (named.exif && *named.exif != first) prune_directory(tiff, *named.exif, kExif, false);
  if (named.gps && *named.gps != first && named.gps != named.exif) {
    prune_directory(tiff, *named.gps, kGps, false);
  }
}

}  // namespace qm::tag_sync
