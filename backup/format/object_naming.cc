/*
 * Maps logical object keys to the names they are stored under. object_name_key() derives a name
 * key from the backup key once, and an ObjectNaming carries it into each stored_object_name()
 * call. That call either passes the logical key through or replaces it with a keyed hash below its
 * first segment, and in both cases ObjectKey::parse has the last word.
 */
#include "backup/format/object_naming.h"

#include <array>
#include <string>

#include "platform/hex.h"
#include "platform/hmac_sha256.h"

namespace qm {
namespace object_naming_detail {

constexpr std::string_view kNameKeyLabel = "quillmark/backup/v1/object-name-key";
constexpr std::array<std::string_view, 4> kKeyedFolders = {"blobs", "attachments", ".settings",
                                                           "snapshots"};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compared exactly: "Blobs" and "blobsX" are other folders.
bool is_keyed_folder(std::string_view segment) {
  for (const std::string_view folder : kKeyedFolders) {
    if (segment == folder) return true;
  }
  return false;
}

std::string keyed_name(const ObjectNameKey& key, std::string_view segment,
                       std::string_view logical_key) {
  const std::string h = to_hex(hmac_sha256(key.bytes(), logical_key));
  std::string name;
  // 71 is three slashes, two 2-digit folders and the 64-digit hash: 3 + 4 + 64.
  name.reserve(segment.size() + 71);
  name.append(segment).append("/").append(h, 0, 2).append("/").append(h, 2, 2).append("/");
  return name.append(h);
}

}  // namespace object_naming_detail

namespace naming {

ObjectNameKey object_name_key(std::span<const std::uint8_t, 32> backup_key) {
  using namespace object_naming_detail;
  // One byte longer than the label, for the block counter 0x01 that ends the message; a
  // string_view's size counts no terminator.
  std::array<std::uint8_t, kNameKeyLabel.size() + 1> info{};
  const auto label = as_bytes(kNameKeyLabel);
  std::copy(label.begin(), label.end(), info.begin());
  info.back() = 0x01;
  SecretBytes out = SecretBytes::zeroed(ObjectNameKey::kSize);
  hmac_sha256(backup_key, info,
              std::span<std::uint8_t, 32>(out.mutable_bytes().data(), ObjectNameKey::kSize));
  return ObjectNameKey(std::move(out));
}

SvcResult<ObjectKey> stored_object_name(const ObjectNaming& naming, std::string_view logical_key) {
  using namespace object_naming_detail;
  const ObjectNameKey* key = naming.key();
  // Without a slash, find() gives npos and substr() takes the whole key, so "blobs" alone counts
  // as a keyed folder.
  const std::string_view segment = logical_key.substr(0, logical_key.find('/'));
  if (key == nullptr || !is_keyed_folder(segment))
    return ObjectKey::parse(std::string(logical_key));
  return ObjectKey::parse(keyed_name(*key, segment, logical_key));
}

}  // namespace naming
}  // namespace qm
