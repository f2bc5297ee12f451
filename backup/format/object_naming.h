// Keyed object names: at an encrypted destination the objects under the
// content folders ("blobs", "attachments", ".settings", "snapshots") are
// stored under a keyed hash of their logical key, so that the names show
// neither the notebook's paths nor its content hashes. Everything else
// (generation manifests, control objects) keeps its plain name. Names stay
// deterministic under one backup key, so an unchanged file maps to the same
// stored object in every generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"

namespace qm {

class ObjectNameKey;
namespace naming {
ObjectNameKey object_name_key(std::span<const std::uint8_t, 32> backup_key);
}

// The 32-byte key of the names, derived from a backup key; held in secure
// memory and wiped when dropped.
class ObjectNameKey {
 public:
  static constexpr std::size_t kSize = 32;

  std::span<const std::uint8_t, kSize> bytes() const {
    return std::span<const std::uint8_t, kSize>(bytes_.bytes().data(), kSize);
  }

 private:
  // Only the derivation makes one, always of kSize bytes.
  friend ObjectNameKey naming::object_name_key(std::span<const std::uint8_t, 32>);
  explicit ObjectNameKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// How a destination names its objects: plain (every name is the logical
// key) or keyed under an ObjectNameKey. Moves, never copies, so the key has
// one owner.
class ObjectNaming {
 public:
  static ObjectNaming plain() { return ObjectNaming(std::nullopt); }
  static ObjectNaming keyed(ObjectNameKey key) { return ObjectNaming(std::move(key)); }

  const ObjectNameKey* key() const { return key_ ? &*key_ : nullptr; }

 private:
  explicit ObjectNaming(std::optional<ObjectNameKey> key) : key_(std::move(key)) {}
  std::optional<ObjectNameKey> key_;
};

namespace naming {

// HMAC-SHA256 under the backup key of "quillmark/backup/v1/object-name-key"
// and the byte 0x01: HKDF-Expand's first block with the backup key as the
// pseudo-random key and the label as info (no extract step). Derived once
// per operation, then carried in the ObjectNaming.
ObjectNameKey object_name_key(std::span<const std::uint8_t, 32> backup_key);

// The name under which the object of `logical_key` is stored. Plain naming,
// or a first segment (the text before the first "/", or the whole key)
// outside the four content folders, keeps the key; otherwise the name is
// "{segment}/{h[0..2]}/{h[2..4]}/{h}" where h is the 64 lower-case hex
// digits of HMAC-SHA256 under the name key over the whole logical key. The
// result passes ObjectKey::parse, whose error is returned unchanged.
SvcResult<ObjectKey> stored_object_name(const ObjectNaming& naming, std::string_view logical_key);

}  // namespace naming
}  // namespace qm
