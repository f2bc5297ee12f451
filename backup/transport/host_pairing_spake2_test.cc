/*
 * Checks the short-code pairing cryptography from the bottom up: key derivation, password scalar,
 * message exchange, context, then confirmation and sealing. Expected values are fixed vectors, the
 * output of a Python SPAKE2 script run as a child process, or the result of playing both roles in
 * one process. In the exchange tests each side must start first, because spake2_finish needs its
 * own state and the peer's message. The context then takes the client's message before the host's,
 * and both roles must pass the same context to derive_keys to get matching keys.
 */
#include "backup/transport/host_pairing_spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/random.h"
#include "testing/process/program.h"

namespace qm::backup::host_pairing_spake2_test {

using namespace qm::host_pairing_short;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return from_hex(text).value(); }

std::string hex_of(const SecretBytes& secret) { return to_hex(secret.bytes()); }

// RFC 5869's SHA-256 cases: a short key, long inputs, and empty salt and
// info (the form the password scalar uses).
TEST(PairingSpake2, HkdfReproducesTheRfcCases) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  auto run = [](std::uint8_t from) {
    // The 80 bytes count up from the start value without wrapping: the highest start used, 0xb0,
    // ends at 0xb0 + 79 = 0xff.
    Bytes b(80);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return to_hex(b);
  };
  const std::vector<Case> cases = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {run(0x00), run(0x60), run(0xb0),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // HKDF fills whatever span it is given, so the vector's hex length sets how much is derived:
    // 84 digits ask for 42 bytes, which already needs a second 32-byte SHA-256 block.
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

// python3-spake2's own password_to_scalar, little-endian.
std::vector<std::string> python_scalars(const std::vector<Bytes>& passwords) {
  // The script reads one password per line in hex and answers one scalar per line in the same
  // order. An empty password goes out as an empty line.
  qm::testing::ChildProcess python({"/usr/bin/python3", QM_PAIRING_HOST_A, "scalars"}, {});
  for (const Bytes& p : passwords) python.write_line(to_hex(p));
  // Input is closed before reading so that the script can see the end of its list; the read loop
  // below runs until the child's output ends.
  python.close_input();
  std::vector<std::string> out;
  while (auto line = python.read_line()) out.push_back(*line);
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  return out;
}

TEST(PairingSpake2, PasswordScalarMatchesTheReferenceSpake2) {
  // The fixed passwords cover empty, all-zero, all-ones and longer-than-a-code input; eight random
  // five-byte ones follow, 13 in all.
  std::vector<Bytes> passwords = {
      {}, {0, 0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff, 0xff}, {1, 2, 3, 4, 5}, Bytes(64, 0x5a)};
  for (int i = 0; i < 8; ++i) {
    Bytes p(5);
    random_bytes(p);
    passwords.push_back(p);
  }
  const auto reference = python_scalars(passwords);
  // The loop below indexes reference by password, so a script that answered too few lines has to
  // stop the test here.
  ASSERT_EQ(reference.size(), passwords.size());
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    const auto w = password_scalar(passwords[i]);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(hex_of(*w), reference[i]) << to_hex(passwords[i]);
  }
}

// A derivation that fails would leave w zero, and the message would then
// not depend on the code at all: the exchange ends there instead.
TEST(PairingSpake2, AFailedPasswordDerivationEndsTheExchange) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // PasswordKdf.
  const auto refusing = [](std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                           std::span<const std::uint8_t>,
                           std::span<std::uint8_t>) { return false; };
  const Bytes password = {0x10, 0x32, 0x54, 0x76, 0x98};
  EXPECT_FALSE(password_scalar(password, refusing).has_value());
  std::array<std::uint8_t, 64> x_wide{};
  // One non-zero byte is enough: neither 7 nor 7 · 2^504 is a multiple of the prime group order,
  // so x does not reduce to zero.
  x_wide[63] = 7;
  for (const Spake2Side side : {Spake2Side::A, Spake2Side::B}) {
    const auto state = spake2_start_with(side, password, x_wide, refusing);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), PairingFailure::NotUnderstood);
    // The same x succeeds with the real derivation, which ties the refusal above to the failed KDF
    // and not to the scalar.
    EXPECT_TRUE(spake2_start_with(side, password, x_wide).has_value());
  }
}

const Bytes kPassword = {0x10, 0x32, 0x54, 0x76, 0x98};

// EXPECT is used because an ASSERT cannot return from a function with a result. If the start
// failed, value() throws, so no test goes on with an empty state.
Spake2State started(Spake2Side side, const Bytes& password = kPassword) {
  auto state = spake2_start(side, password);
  EXPECT_TRUE(state.has_value());
  return std::move(state.value());
}

TEST(PairingSpake2, BothSidesAgreeOnlyWithTheSamePassword) {
  const Spake2State host = started(Spake2Side::A);
  const Spake2State client = started(Spake2Side::B);
  EXPECT_EQ(host.message[0], 'A');
  EXPECT_EQ(client.message[0], 'B');
  const auto k_host = spake2_finish(host, client.message);
  const auto k_client = spake2_finish(client, host.message);
  ASSERT_TRUE(k_host && k_client);
  EXPECT_EQ(hex_of(*k_host), hex_of(*k_client));

  // A wrong password, here one bit away, is not an error in spake2_finish: it yields a different
  // K. The mismatch only shows later, when confirmations are compared or the bundle is opened.
  const Spake2State other = started(Spake2Side::B, {0x10, 0x32, 0x54, 0x76, 0x99});
  const auto k_other = spake2_finish(other, host.message);
  ASSERT_TRUE(k_other);
  EXPECT_NE(hex_of(*k_other), hex_of(*k_host));
}

TEST(PairingSpake2, AMalformedPeerMessageIsNotUnderstood) {
  const Spake2State client = started(Spake2Side::B);
  const Spake2State host = started(Spake2Side::A);
  Bytes good(host.message.begin(), host.message.end());
  // The untouched message is accepted first, so each refusal below comes from the one thing that
  // was altered.
  ASSERT_TRUE(spake2_finish(client, good));

  Bytes short_one(good.begin() + 1, good.end());  // 32 bytes, no side
  Bytes long_one = good;
  long_one.push_back(0);
  Bytes own_side = good;
  own_side[0] = 'B';  // the client's own side, a reflection
  // If the flipped bit still gives a valid point, the loop bumps the next byte until libsodium
  // refuses the encoding.
  Bytes no_point = good;
  no_point[1] ^= 0x01;  // most such bytes are off the curve
  while (crypto_core_ed25519_is_valid_point(no_point.data() + 1)) ++no_point[2];
  Bytes identity(33, 0);
  identity[0] = 'A';
  identity[1] = 1;  // the neutral element
  Bytes small_order = identity;
  small_order[1] = 0;  // y = 0: a point of order 4
  // Little-endian with the sign bit clear, this is y = 2^255 - 1, which is p + 18: the same field
  // element as 18 in a second, forbidden spelling.
  Bytes non_canonical(33, 0xff);
  non_canonical[0] = 'A';
  non_canonical[32] = 0x7f;  // y >= p
  // Y = w·M makes the unblinded point the identity.
  Bytes blind_only(33, 0);
  blind_only[0] = 'A';
  // The client removes w·M from the host's point, so a message of exactly w·M leaves the identity
  // and Z would not depend on the client's scalar. The point itself is valid, so only the check on
  // the shared point can catch it. The noclamp multiplication matters, since clamping would alter
  // w.
  const SecretBytes w = *password_scalar(kPassword);
  const Bytes m = hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(blind_only.data() + 1, w.bytes().data(), m.data()),
            0);

  for (const Bytes& message : {Bytes{}, short_one, long_one, own_side, no_point, identity,
                               small_order, non_canonical, blind_only}) {
    const auto k = spake2_finish(client, message);
    ASSERT_FALSE(k.has_value()) << to_hex(message);
    EXPECT_EQ(k.error(), PairingFailure::NotUnderstood) << to_hex(message);
  }
}

TEST(PairingSpake2, TranscriptIsLengthPrefixedParts) {
  CertificatePin pin;
  for (std::size_t i = 0; i < pin.bytes.size(); ++i) pin.bytes[i] = static_cast<std::uint8_t>(i);
  // Different fill bytes make a swap of the two messages visible. The length prefixes expected
  // below are 0x1b = 27 for the label, 0x40 = 64 pin digits and 0x21 = 33 for each message.
  const Bytes client(33, 0x42), host(33, 0x41);
  const auto context = transcript(pin, client, host);
  std::string expected = "000000000000001b" +
                         to_hex(Bytes(kContextLabel.begin(), kContextLabel.end())) +
                         "0000000000000040";
  const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  expected += to_hex(Bytes(digits.begin(), digits.end()));
  expected += "0000000000000021" + to_hex(client) + "0000000000000021" + to_hex(host);
  EXPECT_EQ(to_hex(context), expected);
}

TEST(PairingSpake2, KeysConfirmAndSealBetweenTheTwoRoles) {
  const Spake2State host = started(Spake2Side::A);
  const Spake2State client = started(Spake2Side::B);
  CertificatePin pin;
  random_bytes(pin.bytes);
  const auto context = transcript(pin, client.message, host.message);
  // Each role derives from its own K; only the context is shared, as both would build it from the
  // same pin and messages.
  const PairingKeys host_keys = derive_keys(spake2_finish(host, client.message).value(), context);
  const PairingKeys keys = derive_keys(spake2_finish(client, host.message).value(), context);
  EXPECT_EQ(keys.seal_nonce.size(), PairingKeys::kNonceBytes);
  EXPECT_EQ(keys.seal_key.size(), PairingKeys::kKeyBytes);
  // Four different subkeys.
  EXPECT_NE(hex_of(keys.confirm_client_to_host), hex_of(keys.confirm_host_to_client));
  EXPECT_NE(hex_of(keys.seal_key), hex_of(keys.confirm_host_to_client));

  EXPECT_TRUE(verify_host_confirmation(keys, host_keys.confirm_host_to_client.bytes()));
  EXPECT_TRUE(
      verify_confirmation(host_keys.confirm_client_to_host, keys.confirm_client_to_host.bytes()));
  // The client's own confirmation sent back to it must fail, which holds because each direction
  // has its own subkey.
  EXPECT_FALSE(verify_host_confirmation(keys, keys.confirm_client_to_host.bytes()));
  EXPECT_FALSE(verify_host_confirmation(keys, {}));
  Bytes longer(keys.confirm_host_to_client.bytes().begin(),
               keys.confirm_host_to_client.bytes().end());
  // (A zero byte would not do: HMAC pads a short key with zeros.)
  longer.push_back(1);
  EXPECT_FALSE(verify_host_confirmation(keys, longer));

  const std::string text = "QMPR01-the long code";
  const Bytes sealed = seal_bundle(host_keys, context, Bytes(text.begin(), text.end()));
  const auto opened = open_bundle(keys, context, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->bytes().begin(), opened->bytes().end()), text);

  Bytes altered = sealed;
  // The tag follows the ciphertext, so the last byte belongs to the tag.
  altered.back() ^= 0x80;
  Bytes other_context = context;
  other_context.back() ^= 0x01;
  // Besides the altered tag and context, a 15-byte bundle is one short of the 16-byte tag, and an
  // empty one has no tag at all; both must be refused like a forgery.
  for (const auto& [bundle, ctx] :
       std::vector<std::pair<Bytes, Bytes>>{{altered, context},
                                            {sealed, other_context},
                                            {Bytes(sealed.begin(), sealed.begin() + 15), context},
                                            {Bytes{}, context}}) {
    const auto refused = open_bundle(keys, ctx, bundle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), PairingFailure::ConfirmationFailed);
  }
}

}  // namespace qm::backup::host_pairing_spake2_test
