// Encryption declarations read by programs other than this one: Debian's
// python3 with its json module and its Argon2 and libsodium bindings
// (python3-argon2, python3-nacl), so that a fault shared by our writer and
// our reader cannot pass unseen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "testing/test_support.h"

namespace qm::testing {

// Lower-case hexadecimal of `bytes`.
inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// The backup key the declaration (its JSON text) wraps, opened with the
// passphrase: its hex and a line feed, or "" when it does not open.
inline std::string unwrap_outside(std::string_view declaration, std::string_view passphrase) {
  static constexpr std::string_view kScript = R"(
import base64, json, sys
from argon2.low_level import hash_secret_raw, Type
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
d = json.loads(sys.argv[1])
k = d["kdf"]
assert (k["id"], k["version"]) == ("argon2id", "0x13")
kek = hash_secret_raw(sys.argv[2].encode(), base64.b64decode(k["salt"]), k["t_cost"],
                      k["m_cost_kib"], k["p_cost"], 32, Type.ID, 19)
w = base64.b64decode(d["wrapped_dek"])
assert len(w) == 72
print(crypto_aead_xchacha20poly1305_ietf_decrypt(w[24:], b"", w[:24], kek).hex())
)";
  const auto run = run_program({"/usr/bin/python3", "-c", std::string(kScript),
                                std::string(declaration), std::string(passphrase)});
  return run.status == 0 ? run.out : "";
}

// The members in which two declarations (JSON texts) differ, as dotted
// paths in byte order, one a line ("kdf.salt\n"); a member present in one
// only counts.
inline std::string declaration_differences(std::string_view before, std::string_view after) {
  static constexpr std::string_view kScript = R"(
import json, sys
def flat(value, path=""):
    if isinstance(value, dict):
        out = {}
        for key, inner in value.items():
            out.update(flat(inner, path + "." + key if path else key))
        return out
    return {path: value}
a, b = flat(json.loads(sys.argv[1])), flat(json.loads(sys.argv[2]))
for path in sorted(set(a) | set(b)):
    if a.get(path, a) != b.get(path, b):
        print(path)
)";
  const auto run = run_program(
      {"/usr/bin/python3", "-c", std::string(kScript), std::string(before), std::string(after)});
  return run.status == 0 ? run.out : "failed";
}

}  // namespace qm::testing
