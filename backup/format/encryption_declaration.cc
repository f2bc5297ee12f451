/*
 * Builds, reads, checks and writes the JSON declaration of how a destination is encrypted. Fetched
 * bytes go through `read_stored` to `accept`, which parses them with `from_json` and then judges
 * the version and the key naming scheme. Cipher parameters and memory cost are not judged on that
 * path: a caller has to run `AeadDeclaration::check`, which also yields the chunk size, and
 * `check_portable` itself. In the other direction `established` fills in the constants this build
 * implements and `to_json` writes the text.
 */
#include "backup/format/encryption_declaration.h"

#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "records/json_writer.h"

namespace qm {
namespace backup::encryption_declaration_detail {

using svc_error::BackupEncryptionDeclarationInvalid;

// The records engine also reads a record from the array of its values; a
// declaration is one JSON object, and so is each of its nested records.
// Text that is not JSON is left to the reader, which places the fault.
std::optional<records::TextError> array_form(std::string_view bytes) {
  auto node = records::parse_json_text(bytes);
  if (!node) return std::nullopt;
  // Builds the same kind of error the reader gives, placed at the offending value in `bytes`, so
  // callers can treat both alike.
  const auto refuse = [&](const records::JsonNode& value, std::string_view type) {
    return records::error_at(
        bytes, records::invalid_type(records::describe(value), records::struct_text(type)),
        records::fault_offset(value));
  };
  if (node->is_array()) return refuse(*node, "EncryptionDeclaration");
  const std::pair<std::string_view, std::string_view> nested[] = {
      {"kdf", "KdfDeclaration"},
      {"aead", "AeadDeclaration"},
      {"key_naming", "KeyNamingDeclaration"}};
  // An absent member, or one of some other wrong type, passes here and is left to the reader.
  for (const auto& [key, type] : nested) {
    const records::JsonNode* member = node->find(key);
    if (member && member->is_array()) return refuse(*member, type);
  }
  return std::nullopt;
}

SvcFileError aead_unsupported(const AeadDeclaration& aead) {
  return BackupEncryptionDeclarationInvalid{
      svc_error::concat("unsupported AEAD '", aead.id, "' (nonce ", aead.nonce_len, ", tag ",
                        aead.tag_len, ", overhead ", aead.overhead, ")")};
}

// The bit test holds for powers of two: 65,536 & 65,535 is 0, while 98,304 & 98,303 is 65,536, so
// 98,304 is refused. Zero would pass it too, but the lower bound excludes it. That leaves the nine
// powers from 2^16 to 2^24.
bool is_supported_chunk_size(std::uint32_t bytes) {
  return bytes >= 65'536 && bytes <= 16'777'216 && (bytes & (bytes - 1)) == 0;
}

}  // namespace backup::encryption_declaration_detail

// The caller supplies only the KDF costs, the salt and the wrapped key, and none of them is
// checked here. The braces are filled by position, and the three costs share one type, so swapping
// them would still compile.
EncryptionDeclaration EncryptionDeclaration::established(std::uint32_t m_cost_kib,
                                                         std::uint32_t t_cost, std::uint32_t p_cost,
                                                         std::string salt,
                                                         std::string wrapped_dek) {
  return EncryptionDeclaration{
      kVersion,
      KdfDeclaration{std::string(kKdfId), std::string(kKdfVersion), m_cost_kib, t_cost, p_cost,
                     std::move(salt)},
      AeadDeclaration{std::string(kAeadId), kNonceLen, kTagLen, kOverhead, kChunkBytes},
      std::string(kNonceScheme),
      KeyNamingDeclaration{std::string(kKeyNamingScheme)},
      std::move(wrapped_dek),
  };
}

std::expected<EncryptionDeclaration, records::TextError> EncryptionDeclaration::from_json(
    std::string_view bytes) {
  if (auto refused = backup::encryption_declaration_detail::array_form(bytes)) {
    return std::unexpected(std::move(*refused));
  }
  return records::read_text<EncryptionDeclaration>(bytes);
}

SvcResult<EncryptionDeclaration> EncryptionDeclaration::accept(std::string_view bytes) {
  using svc_error::BackupEncryptionDeclarationInvalid;
  auto declaration = from_json(bytes);
  if (!declaration) {
    return std::unexpected(BackupEncryptionDeclarationInvalid{declaration.error().to_string()});
  }
  // Judged before the naming scheme, so a declaration of another version is reported as such. An
  // older one gets its own error, `BackupDestinationFormatRetired`, which callers can tell apart
  // from an invalid declaration.
  const std::uint32_t version = declaration->declaration_version;
  if (version < kVersion) {
    return std::unexpected(svc_error::BackupDestinationFormatRetired{version, kVersion});
  }
  if (version > kVersion) {
    return std::unexpected(BackupEncryptionDeclarationInvalid{svc_error::concat(
        "declaration_version ", version, " is newer than this build supports (", kVersion, ")")});
  }
  if (auto naming = encryption_declaration::check_key_naming(*declaration); !naming) {
    return std::unexpected(std::move(naming.error()));
  }
  return std::move(*declaration);
}

// Answers the chunk size, the one cipher parameter that may vary; the others must equal this
// build's constants. The version is compared again because a declaration from `from_json` has not
// been through `accept`. The order of the tests decides the message when several values are off.
SvcResult<std::uint32_t> AeadDeclaration::check(const EncryptionDeclaration& declaration) {
  using namespace backup::encryption_declaration_detail;
  using D = EncryptionDeclaration;
  const AeadDeclaration& aead = declaration.aead;
  if (aead.id != D::kAeadId || aead.tag_len != D::kTagLen) {
    return std::unexpected(aead_unsupported(aead));
  }
  if (declaration.declaration_version != D::kVersion ||
      declaration.nonce_scheme != D::kNonceScheme) {
    return std::unexpected(BackupEncryptionDeclarationInvalid{
        svc_error::concat("unsupported nonce scheme '", declaration.nonce_scheme,
                          "' at declaration version ", declaration.declaration_version)});
  }
  // Comes after the nonce scheme test, so a declaration with both another scheme and another nonce
  // length is reported by its scheme.
  if (aead.nonce_len != D::kNonceLen || aead.overhead != D::kOverhead) {
    return std::unexpected(aead_unsupported(aead));
  }
  // The size is optional in the record, so this has to come before the dereferences below.
  if (!aead.chunk_bytes) {
    return std::unexpected(
        BackupEncryptionDeclarationInvalid{"a version 2 declaration must name its chunk size"});
  }
  if (!is_supported_chunk_size(*aead.chunk_bytes)) {
    return std::unexpected(BackupEncryptionDeclarationInvalid{
        svc_error::concat("unsupported chunk size ", *aead.chunk_bytes, " bytes")});
  }
  return *aead.chunk_bytes;
}

// Written by hand rather than by the records engine, which would write an
// absent chunk size as null; the declaration leaves it out.
std::string EncryptionDeclaration::to_json() const {
  std::string out;
  records::JsonWriter writer(out, records::Layout::pretty);
  writer.begin_object();
  writer.key("declaration_version");
  writer.integer(declaration_version);
  writer.key("kdf");
  records::write(writer, kdf);
  writer.key("aead");
  // Spelled out member by member, unlike `kdf` and `key_naming`, which the engine writes. A member
  // added to `AeadDeclaration` must be added here too, or it will be missing from the text.
  writer.begin_object();
  writer.key("id");
  writer.string(aead.id);
  writer.key("nonce_len");
  writer.integer(aead.nonce_len);
  writer.key("tag_len");
  writer.integer(aead.tag_len);
  writer.key("overhead");
  writer.integer(aead.overhead);
  if (aead.chunk_bytes) {
    writer.key("chunk_bytes");
    writer.integer(*aead.chunk_bytes);
  }
  writer.end_object();
  writer.key("nonce_scheme");
  writer.string(nonce_scheme);
  writer.key("key_naming");
  records::write(writer, key_naming);
  writer.key("wrapped_dek");
  writer.string(wrapped_dek);
  writer.end_object();
  return out;
}

// Leaves out the salt and `wrapped_dek`. The KDF values are picked one by one, so a new KDF member
// stays out until it is listed, whereas `aead` and `key_naming` are copied whole and carry new
// members along.
PublicEncryptionParameters EncryptionDeclaration::public_parameters() const {
  return PublicEncryptionParameters{
      declaration_version,
      PublicKdfParameters{kdf.id, kdf.version, kdf.m_cost_kib, kdf.t_cost, kdf.p_cost},
      aead,
      nonce_scheme,
      key_naming,
  };
}

SvcResult<void> encryption_declaration::check_key_naming(const EncryptionDeclaration& declaration) {
  using D = EncryptionDeclaration;
  if (declaration.key_naming.scheme == D::kKeyNamingScheme) return {};
  return std::unexpected(svc_error::BackupEncryptionDeclarationInvalid{svc_error::concat(
      "unsupported key_naming scheme '", declaration.key_naming.scheme,
      "' \u2014 this build implements '", D::kKeyNamingScheme,
      "' and will not guess at another, because deriving object keys in the wrong domain makes "
      "every stored object unfindable")});
}

// Only the memory cost is judged, and a cost equal to the limit passes.
SvcResult<void> encryption_declaration::check_portable(const KdfDeclaration& kdf) {
  if (kdf.m_cost_kib > EncryptionDeclaration::kPortableMemoryKib) {
    return std::unexpected(svc_error::BackupEncryptionUnportableParameters{
        kdf.m_cost_kib, EncryptionDeclaration::kPortableMemoryKib});
  }
  return {};
}

const ObjectKey& encryption_declaration::object_key() {
  // Parsed on the first call and kept for the rest of the program, so the returned reference stays
  // valid; C++ makes this initialization safe across threads.
  static const ObjectKey key =
      ObjectKey::parse(std::string(EncryptionDeclaration::kObjectKey)).value();
  return key;
}

// Takes the outcome of a fetch instead of fetching. The answer is none when the object is missing,
// an error when the fetch failed otherwise or the declaration is refused, and the accepted
// declaration in the remaining case.
SvcResult<std::optional<EncryptionDeclaration>> encryption_declaration::read_stored(
    SvcResult<std::vector<std::uint8_t>> got) {
  if (!got) {
    // Only a missing object may read as none. If other failures did, a destination that could not
    // be read would look like one without a declaration.
    if (got.error().is<svc_error::DestinationObjectMissing>()) {
      return std::nullopt;
    }
    return std::unexpected(std::move(got.error()));
  }
  // A view of the fetched buffer without a copy, valid because `got` lives until the function
  // returns. Zero bytes are not JSON, so an empty object ends as an error, unlike a missing one.
  const std::string_view bytes(reinterpret_cast<const char*>(got->data()), got->size());
  auto accepted = EncryptionDeclaration::accept(bytes);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return std::optional<EncryptionDeclaration>(std::move(*accepted));
}

}  // namespace qm
