// The FIPS 180-2 examples of SHA-256, the vectors every hashing test checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

struct Sha256Vector {
  std::string input;
  std::string_view digest;  // 64 lower-case hexadecimal digits
};

inline std::vector<Sha256Vector> sha256_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

}  // namespace qm::testing
