// The EXIF block of a HEIF or AVIF file: the item of type "Exif" that the
// file's top-level meta box lists in its item information box (iinf) and
// places with its item location box (iloc). Only the top-level boxes and the
// meta box's children (and iinf's entries) are walked: three levels, each
// box looked at once or twice, at most kMaxBoxes of them, whatever the file
// nests inside.
#include <algorithm>
#include <optional>
#include <string_view>

#include "svc-file/exif_block.h"
#include "svc-file/image_container.h"

namespace qm::exif_block {

namespace exif_block_heif_detail {

using Bytes = std::span<const std::uint8_t>;
using image_container::Box;

// The most boxes read: the top-level boxes, the meta box's children and
// the item information entries together. A picture has a few dozen.
constexpr std::size_t kMaxBoxes = 1 << 16;

// Reads big-endian numbers off a span, refusing to run past its end.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}

  // A number of `width` bytes (0, 2, 4 or 8); nothing past the end.
  std::optional<std::uint64_t> number(std::size_t width) {
    if (width > bytes_.size() - pos_) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[pos_ + i];
    pos_ += width;
    return value;
  }

  std::optional<std::string_view> fourcc() {
    if (bytes_.size() - pos_ < 4) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + pos_), 4);
    pos_ += 4;
    return text;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// The whole boxes laid one after another in `range`, each handed to `visit`
// until it answers false; stops at the first box that is cut, or once
// `budget` is spent.
template <typename Visit>
void for_each_box(Bytes range, std::size_t& budget, Visit visit) {
  image_container::Boxes boxes(range);
  while (budget > 0) {
    const auto box = boxes.next();
    if (!box || !box->whole) return;
    --budget;
    if (!visit(*box)) return;
  }
}

// The id of the first item of type "Exif" in an item information box.
std::optional<std::uint32_t> exif_item_id(Bytes iinf, std::size_t& budget) {
  Reader reader(iinf);
  const auto version = reader.number(1);
  if (!version || !reader.number(3)) return std::nullopt;
  const std::size_t count_width = *version == 0 ? 2 : 4;
  if (!reader.number(count_width)) return std::nullopt;
  std::optional<std::uint32_t> found;
  for_each_box(iinf.subspan(4 + count_width), budget, [&](const Box& box) {
    if (box.type != "infe") return true;
    Reader entry(box.body);
    const auto entry_version = entry.number(1);
    if (!entry_version || *entry_version < 2 || !entry.number(3)) return true;
    const auto id = entry.number(*entry_version == 2 ? 2 : 4);
    if (!id || !entry.number(2)) return true;  // the protection index
    const auto type = entry.fourcc();
    if (type == "Exif") found = static_cast<std::uint32_t>(*id);
    return !found;
  });
  return found;
}

bool valid_width(std::uint64_t width) { return width == 0 || width == 4 || width == 8; }

// The bytes of item `id` as an item location box places them in the file:
// its extents one after another, at most kMaxBlockBytes. Nothing when
// the item is not there, is not in the file itself (construction method 0)
// or an extent lies outside the file.
std::optional<std::vector<std::uint8_t>> item_bytes(Bytes iloc, std::uint32_t id, Bytes file) {
  Reader reader(iloc);
  const auto version = reader.number(1);
  const auto sizes = reader.number(3).and_then([&](auto) { return reader.number(2); });
  if (!version || !sizes || *version > 2) return std::nullopt;
  const std::uint64_t offset_width = *sizes >> 12, length_width = *sizes >> 8 & 0xF;
  const std::uint64_t base_width = *sizes >> 4 & 0xF;
  const std::uint64_t index_width = *version == 0 ? 0 : *sizes & 0xF;
  if (!valid_width(offset_width) || !valid_width(length_width) || !valid_width(base_width) ||
      !valid_width(index_width)) {
    return std::nullopt;
  }
  const auto count = reader.number(*version < 2 ? 2 : 4);
  if (!count) return std::nullopt;
  for (std::uint64_t item = 0; item < *count; ++item) {
    const auto item_id = reader.number(*version < 2 ? 2 : 4);
    const auto method = *version == 0 ? std::optional<std::uint64_t>(0) : reader.number(2);
    const auto base = reader.number(2).and_then([&](auto) { return reader.number(base_width); });
    const auto extents = reader.number(2);
    if (!item_id || !method || !base || !extents) return std::nullopt;
    // Extents of no bytes at all (every width 0) have nothing to skip.
    if (*item_id != id && index_width + offset_width + length_width == 0) continue;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t e = 0; e < *extents; ++e) {
      if (!reader.number(index_width)) return std::nullopt;
      const auto offset = reader.number(offset_width);
      const auto length = reader.number(length_width);
      if (!offset || !length) return std::nullopt;
      if (*item_id != id) continue;
      const std::uint64_t start = *base + *offset;
      if (start < *base || start > file.size()) return std::nullopt;
      const std::uint64_t size = *length == 0 ? file.size() - start : *length;
      if (size > file.size() - start) return std::nullopt;
      const std::size_t room = kMaxBlockBytes - bytes.size();
      if (room == 0) break;
      const Bytes extent = file.subspan(start, std::min<std::uint64_t>(size, room));
      bytes.insert(bytes.end(), extent.begin(), extent.end());
    }
    if (*item_id == id) {
      if ((*method & 0xF) != 0) return std::nullopt;
      return bytes;
    }
  }
  return std::nullopt;
}

// The TIFF header of an Exif item: where the item's first 4 bytes, a
// big-endian offset counted from their end, say it is (after them most
// writers put "Exif\0\0" and state 6, some state 0), at any offset, odd
// or even. Nothing when no byte order mark "II" or "MM" and room for a
// header lie there.
std::optional<std::size_t> tiff_start(const std::vector<std::uint8_t>& item) {
  Reader reader(item);
  const auto offset = reader.number(4);
  if (!offset || *offset > item.size()) return std::nullopt;
  const std::size_t start = 4 + static_cast<std::size_t>(*offset);
  if (start >= item.size() || item.size() - start < 8) return std::nullopt;
  if (item[start] != item[start + 1] || (item[start] != 'I' && item[start] != 'M')) {
    return std::nullopt;
  }
  return start;
}

// The Exif item of a meta box's body.
std::optional<Block> exif_of_meta(Bytes meta, Bytes file, std::size_t& budget) {
  if (meta.size() < 4) return std::nullopt;
  const Bytes children = meta.subspan(4);  // after the version and flags
  std::optional<std::uint32_t> id;
  for_each_box(children, budget, [&](const Box& box) {
    if (box.type == "iinf") id = exif_item_id(box.body, budget);
    return !id;
  });
  if (!id) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> item;
  for_each_box(children, budget, [&](const Box& box) {
    if (box.type == "iloc") item = item_bytes(box.body, *id, file);
    return !item;
  });
  if (!item) return std::nullopt;
  const auto start = tiff_start(*item);
  if (!start) return std::nullopt;
  item->erase(item->begin(), item->begin() + static_cast<std::ptrdiff_t>(*start));
  return Block{{}, std::move(*item)};
}

}  // namespace exif_block_heif_detail

std::optional<Block> heif_exif_block(std::span<const std::uint8_t> image) {
  using namespace exif_block_heif_detail;
  std::size_t budget = kMaxBoxes;
  std::optional<Block> block;
  for_each_box(image, budget, [&](const Box& box) {
    if (box.type != "meta") return true;
    // Only the first meta box describes the file's items.
    block = exif_of_meta(box.body, image, budget);
    return false;
  });
  return block;
}

}  // namespace qm::exif_block
