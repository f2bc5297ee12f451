// Errors of backup keys and encryption: the stored credentials and the
// passphrase store, the encryption declaration of a destination, and the
// objects sealed under its key.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// Value types for failures around a backup key, an encrypted destination or the passphrase store,
// each holding just the facts its message needs. A caller fills the aggregate in declaration order
// and hands it on as an error. `display` joins those facts into one sentence for a person, while
// `debug_fields` reports the same members under their own names. Types without members have a
// fixed sentence and no `debug_fields`.
struct BackupCredentialInvalid {
  FixedText reason;

  std::string display() const { return concat("backup credential is unusable: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// Carries no id, although its message speaks of "that destination id": whoever reports it must say
// which destination was asked for.
struct BackupCredentialMissing {
  std::string display() const { return "the key store returned no entry for that destination id"; }
};

struct BackupEncryptionWrongKey {
  std::string display() const { return "key unwrap failed with the supplied passphrase"; }
};

// Names the object but no cause, since a failed authentication check tells only that the bytes or
// the key do not match, not where.
struct BackupEncryptionObjectCorrupt {
  std::string key;

  std::string display() const {
    return concat("backup object '", key, "' is damaged and failed its authentication check");
  }
  void debug_fields(DebugFields& out) const { out.field("key", key); }
};

// `size` and `minimum` have the same type, so swapping them in an initializer still compiles and
// turns the message round. {"a", 10, 40} reads "is truncated (10 bytes, minimum 40)".
struct BackupEncryptionObjectMalformed {
  std::string key;
  std::uint64_t size;
  std::uint64_t minimum;

  std::string display() const {
    return concat("backup object '", key, "' is truncated (", size, " bytes, minimum ", minimum,
                  ")");
  }
  void debug_fields(DebugFields& out) const {
    out.field("key", key).field("size", size).field("minimum", minimum);
  }
};

struct BackupEncryptionDeclarationInvalid {
  std::string reason;

  std::string display() const {
    return concat("backup destination encryption declaration is unreadable: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct BackupEncryptionAlreadyEstablished {
  std::string display() const {
    return "this destination is already encrypted; its key cannot be replaced";
  }
};

struct BackupEncryptionDestinationNotEmpty {
  std::string display() const {
    return "the destination manifest set is non-empty, so its encryption declaration is fixed";
  }
};

// Nothing here compares the two numbers: the message states that the cost is above the floor, so
// create this only after finding that it is. {131072, 65536} reads "memory cost 131072 KiB exceeds
// the portability floor 65536 KiB".
struct BackupEncryptionUnportableParameters {
  std::uint32_t m_cost_kib;
  std::uint32_t floor_kib;

  std::string display() const {
    return concat("key-derivation memory cost ", m_cost_kib, " KiB exceeds the portability floor ",
                  floor_kib,
                  " KiB; a backup made with it may not be recoverable on another machine");
  }
  void debug_fields(DebugFields& out) const {
    out.field("m_cost_kib", m_cost_kib).field("floor_kib", floor_kib);
  }
};

// Both texts are set into the middle of a sentence, after "is" and "to be", so each must be a bare
// phrase. {"encrypted", "unencrypted"} reads "this destination is encrypted and the operation
// expected it to be unencrypted".
struct BackupEncryptionStateMismatch {
  FixedText destination_state;
  FixedText expected;

  std::string display() const {
    return concat("this destination is ", destination_state,
                  " and the operation expected it to be ", expected);
  }
  void debug_fields(DebugFields& out) const {
    out.field("destination_state", destination_state).field("expected", expected);
  }
};

struct BackupEncryptionLegacyReplica {
  std::string display() const {
    return "this destination is encrypted and also holds a pre-generation backup whose object "
           "names are unencrypted; refusing rather than risk removing it";
  }
};

// The order matters: the store counted on comes first, the one that answered second. Both are
// strings, so the compiler does not notice a swap.
struct BackupKeyStoreChanged {
  std::string expected;
  std::string answering;

  std::string display() const {
    return concat("the passphrase store changed: expected '", expected, "', but '", answering,
                  "' answered");
  }
  void debug_fields(DebugFields& out) const {
    out.field("expected", expected).field("answering", answering);
  }
};

// The value is quoted as given, so an empty or blank override still shows between the quotes.
struct BackupKeyStorePolicyInvalid {
  std::string value;

  std::string display() const {
    return concat("the passphrase-store override value '", value, "' is not recognised");
  }
  void debug_fields(DebugFields& out) const { out.field("value", value); }
};

// `reason` stands between a colon and a semicolon in the message, so it should be a short clause
// without a closing full stop.
struct BackupKeyWitnessDamaged {
  std::string destination_id;
  FixedText reason;

  std::string display() const {
    return concat("the backup key witness for destination '", destination_id,
                  "' is damaged: ", reason,
                  "; refusing rather than skipping the passphrase-store substitution check");
  }
  void debug_fields(DebugFields& out) const {
    out.field("destination_id", destination_id).field("reason", reason);
  }
};

}  // namespace qm::svc_error
