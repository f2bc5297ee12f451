// The pruning of an EXIF block to the fields of the photo summary. A hostile
// block can name one large value from every entry of every directory, and
// the EXIF library copies each value it meets (twice), parses any XMP, IPTC
// or Photoshop data it names and follows maker notes: the rebuilt block
// holds ten values at most, each no longer than the summary reads of it.
//
// The fields kept are found the way the library reads the whole block, so
// that it reads the same values from the rebuilt one: its directories walked
// depth first in the order their pointers come, no directory read twice (a
// pointer to one already read names nothing), and for each tag the first
// entry that the library keeps.
#include <algorithm>
#include <array>
#include <optional>

#include "svc-file/exif_block.h"
#include "svc-file/image_container.h"

namespace qm::exif_block {

namespace exif_block_prune_detail {

using Bytes = std::span<const std::uint8_t>;

// The library's directory groups, numbered as it numbers them: a pointer
// holding several offsets names directories of consecutive groups, so that
// a second offset of the Exif pointer names a GPS directory.
enum Group : unsigned {
  kImage = 1,  // the first directory
  kExif = 5,
  kGps = 6,
  kInterop = 7,
  kMpf = 8,  // holds no entries the library reads
  kSubImage = 9,
};

// The library reads no directory of more than kMaxEntries entries, keeps
// no entry of kMaxValues values or more, and follows at most
// kMaxPointerOffsets offsets of one pointer.
constexpr std::uint32_t kMaxEntries = 256;
constexpr std::uint32_t kMaxValues = 0x10000000;
constexpr std::uint32_t kMaxPointerOffsets = 9;

constexpr std::uint16_t kAscii = 2, kLong = 4, kSignedLong = 9, kIfd = 13;

struct Field {
  Group group;
  std::uint16_t tag;
  std::size_t text_bytes;  // the most bytes kept of a text in it
};

// The bytes the summary reads of a text: a date's first 19 characters and
// one more (a shorter text stays whole with its NUL); an offset's 6 and one
// more, which tells a text of 6 from a longer one; a GPS reference's first
// letter and one more. A coordinate is no text: one stored as text counts
// only by being there.
constexpr std::size_t kDateBytes = 20, kOffsetBytes = 7, kReferenceBytes = 2;
constexpr std::size_t kCoordinateTextBytes = kMaxKeptValues;

// The fields of the summary, in the order the rebuilt block holds them.
constexpr std::array<Field, 10> kFields = {{
    {kImage, 0x010F, kMaxCameraTextBytes},  // Make
    {kImage, 0x0110, kMaxCameraTextBytes},  // Model
    {kExif, 0x9003, kDateBytes},            // DateTimeOriginal
    {kExif, 0x9004, kDateBytes},            // DateTimeDigitized
    {kExif, 0x9011, kOffsetBytes},          // OffsetTimeOriginal
    {kExif, 0x9012, kOffsetBytes},          // OffsetTimeDigitized
    {kGps, 0x0001, kReferenceBytes},        // GPSLatitudeRef
    {kGps, 0x0002, kCoordinateTextBytes},   // GPSLatitude
    {kGps, 0x0003, kReferenceBytes},        // GPSLongitudeRef
    {kGps, 0x0004, kCoordinateTextBytes},   // GPSLongitude
}};

// A value as the library reads it: its type and its bytes (none when it
// lies outside the block).
struct Value {
  std::uint16_t type = 0;
  Bytes bytes;
};

// The bytes of one value of a TIFF type; the library takes a type it does
// not know for one of a byte.
std::size_t type_size(std::uint16_t type) {
  static constexpr std::array<std::uint8_t, 14> kSizes = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < kSizes.size() ? kSizes[type] : 1;
}

// The walk of a TIFF block's directories as the library reads them.
class Walk {
 public:
  explicit Walk(Bytes block)
      : block_(block), little_(block[0] == 'I'), read_(block.size() + 1, false) {}

  std::uint32_t get(std::size_t at, std::size_t width) const {
    return little_ ? image_container::read_le(block_, at, width)
                   : image_container::read_be(block_, at, width);
  }

  bool little() const { return little_; }
  const std::array<std::optional<Value>, kFields.size()>& found() const { return found_; }

  // Reads the directory at `start` (at most the block's size) as one of
  // `group`, and what it points to.
  void directory(std::size_t start, unsigned group) {
    if (read_[start]) return;
    read_[start] = true;
    // The other groups hold neither a field of the summary nor a pointer:
    // only where they start counts.
    if (group != kImage && group != kExif && group != kGps) return;
    if (block_.size() - start < 2) return;
    const std::uint32_t entries = get(start, 2);
    if (entries > kMaxEntries) return;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::size_t entry = start + 2 + 12 * std::size_t{i};
      if (entry + 12 > block_.size()) return;
      this->entry(entry, static_cast<Group>(group));
    }
  }

 private:
  // The group of the directories a pointer entry names, or nothing for an
  // entry that is no pointer.
  static std::optional<unsigned> pointed_group(std::uint32_t tag, Group group) {
    if (group == kImage && tag == 0x8769) return kExif;
    if (group == kImage && tag == 0x8825) return kGps;
    if (group == kImage && tag == 0x014A) return kSubImage;
    if (group == kExif && tag == 0xA005) return kInterop;
    return std::nullopt;
  }

  void entry(std::size_t entry, Group group) {
    const auto tag = static_cast<std::uint16_t>(get(entry, 2));
    const std::optional<Value> value = value_of(entry);
    if (!value) return;  // skipped: the library keeps no field for it
    if (const auto pointed = pointed_group(tag, group)) {
      follow(*value, *pointed);
      return;
    }
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f].group == group && kFields[f].tag == tag && !found_[f]) found_[f] = value;
    }
  }

  // The value of the entry at `entry`: inline when it fits in four bytes,
  // else where its offset says; none (an empty value) when it does not lie
  // inside the block; nothing at all for 2^28 values or more.
  std::optional<Value> value_of(std::size_t entry) const {
    const auto type = static_cast<std::uint16_t>(get(entry + 2, 2));
    const std::uint32_t count = get(entry + 4, 4);
    if (count >= kMaxValues) return std::nullopt;
    const std::size_t size = type_size(type) * std::size_t{count};
    if (size <= 4) return Value{type, block_.subspan(entry + 8, size)};
    const std::size_t offset = get(entry + 8, 4);
    if (offset == 0 || offset >= block_.size() || size > block_.size() - offset) {
      return Value{type, {}};
    }
    return Value{type, block_.subspan(offset, size)};
  }

  // The directories a pointer's offsets name, read in turn once all are
  // known; an offset past the block ends the list.
  void follow(const Value& pointer, unsigned group) {
    if (pointer.type != kLong && pointer.type != kSignedLong && pointer.type != kIfd) return;
    std::array<std::size_t, kMaxPointerOffsets> starts{};
    std::size_t named = 0;
    for (std::size_t at = 0; at + 4 <= pointer.bytes.size() && named < starts.size(); at += 4) {
      const std::uint32_t offset = little_ ? image_container::read_le(pointer.bytes, at, 4)
                                           : image_container::read_be(pointer.bytes, at, 4);
      if (offset > block_.size()) break;
      starts[named++] = offset;
    }
    for (std::size_t i = 0; i < named; ++i) directory(starts[i], group + static_cast<unsigned>(i));
  }

  Bytes block_;
  bool little_;
  std::vector<bool> read_;  // the directory starts read, by offset
  std::array<std::optional<Value>, kFields.size()> found_;
};

// ---- the rebuilt block ----

// A TIFF block written in the byte order of the one it is rebuilt from.
class Writer {
 public:
  explicit Writer(bool little) : little_(little) {}

  std::vector<std::uint8_t>& bytes() { return bytes_; }

  void put(std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t byte = little_ ? at + i : at + width - 1 - i;
      bytes_[byte] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  // A directory of `entries` entries at the end, its next pointer 0: the
  // offset of its first entry.
  std::size_t directory(std::size_t entries) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + 2 + 12 * entries + 4, 0);
    put(start, 2, static_cast<std::uint32_t>(entries));
    return start + 2;
  }

  // A pointer entry at `at` to the directory at `target`.
  void pointer(std::size_t at, std::uint16_t tag, std::size_t target) {
    put(at, 2, tag);
    put(at + 2, 2, kLong);
    put(at + 4, 4, 1);
    put(at + 8, 4, static_cast<std::uint32_t>(target));
  }

  // The entry at `at`: its value inline, or appended and pointed to.
  void entry(std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
             Bytes value) {
    put(at, 2, tag);
    put(at + 2, 2, type);
    put(at + 4, 4, count);
    if (value.size() <= 4) {
      std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + 8));
      return;
    }
    put(at + 8, 4, static_cast<std::uint32_t>(bytes_.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    if (bytes_.size() % 2 != 0) bytes_.push_back(0);
  }

 private:
  bool little_;
  std::vector<std::uint8_t> bytes_;
};

// A kept value of `field`: a text up to its first NUL (which stays), at
// most the field's text bytes; any other value at most kMaxKeptValues
// values. Either is read by the summary as it reads the whole value, and
// ten fields naming one long text make a block of a few KiB.
Bytes kept_bytes(const Field& field, const Value& value) {
  if (value.type == kAscii) {
    // Only the bytes that may be kept are searched for the NUL.
    const Bytes head = value.bytes.first(std::min(value.bytes.size(), field.text_bytes));
    const auto nul = std::find(head.begin(), head.end(), 0);
    return head.first(std::min(head.size(), static_cast<std::size_t>(nul - head.begin()) + 1));
  }
  return value.bytes.first(
      std::min(value.bytes.size(), std::size_t{kMaxKeptValues} * type_size(value.type)));
}

// The rebuilt block: the first directory holding the found Make and Model
// and pointers to an Exif and a GPS directory holding the other fields
// found, each directory only when it holds a field. The directories come
// first, so that no value written after them lies where one does.
std::vector<std::uint8_t> rebuild(const Walk& walk) {
  const auto& found = walk.found();
  auto count_in = [&](Group group) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < kFields.size(); ++f) n += kFields[f].group == group && found[f];
    return n;
  };
  const std::size_t exif = count_in(kExif), gps = count_in(kGps);
  const std::size_t first = count_in(kImage) + (exif > 0) + (gps > 0);
  if (first == 0) return {};
  Writer out(walk.little());
  const std::uint8_t order = walk.little() ? 'I' : 'M';
  out.bytes() = {order, order, 0, 0, 0, 0, 0, 0};
  out.put(2, 2, 42);
  out.put(4, 4, 8);
  const std::size_t at_first = out.directory(first);
  const std::size_t at_exif = exif > 0 ? out.directory(exif) : 0;
  const std::size_t at_gps = gps > 0 ? out.directory(gps) : 0;
  // Writes the fields found of `group` from `at` on; answers where the next
  // entry goes.
  auto write_fields = [&](Group group, std::size_t at) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f].group != group || !found[f]) continue;
      const Bytes bytes = kept_bytes(kFields[f], *found[f]);
      const auto count = static_cast<std::uint32_t>(bytes.size() / type_size(found[f]->type));
      out.entry(at, kFields[f].tag, found[f]->type, count, bytes);
      at += 12;
    }
    return at;
  };
  std::size_t at = write_fields(kImage, at_first);
  for (const auto& [tag, directory] :
       {std::pair{std::uint16_t{0x8769}, at_exif}, std::pair{std::uint16_t{0x8825}, at_gps}}) {
    if (directory == 0) continue;
    out.pointer(at, tag, directory - 2);
    at += 12;
  }
  write_fields(kExif, at_exif);
  write_fields(kGps, at_gps);
  return std::move(out.bytes());
}

}  // namespace exif_block_prune_detail

std::vector<std::uint8_t> prune_to_summary_fields(std::span<const std::uint8_t> block) {
  using namespace exif_block_prune_detail;
  if (block.size() < 8 || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return {};
  Walk walk(block);
  if (walk.get(2, 2) != 42) return {};
  const std::uint32_t first = walk.get(4, 4);
  if (first >= block.size()) return {};
  walk.directory(first, kImage);
  return rebuild(walk);
}

}  // namespace qm::exif_block
