/*
 * Builds made-up saved kinds and checks which of them the concepts SavedKind and ConnectableKind
 * accept. One template offers a complete kind, and each variant derives from it and hides or
 * replaces something the concepts ask for. The concepts look only at names and types, so the
 * answers are fixed while compiling and the test merely reports them at run time. No made-up
 * function is ever called, which is why most are declared without a body.
 */
#include "backup/destination/kind_list.h"

#include <gtest/gtest.h>

#include <string_view>

#include "backup/destination/destination_dispatch_connect.h"

namespace qm::destination::kind_list_test {

// A made-up saved kind offering everything every place asks of a saved kind,
// for the kind `Self` that derives from it; each kind below hides one of its
// members, as a new kind that lacks it would.
template <class Self>
struct MadeUpLocation {
  using Kind = Self;
};
// SavedKind compares Connect::Kind with the kind itself, so the capture has to name Self, not the
// shared base.
template <class Self>
struct MadeUpConnect {
  using Kind = Self;
};

// Self is the deriving struct, so the inherited Location and Connect point back to that struct and
// pass the same_as checks of SavedKind. With a fixed type here, each variant would fail for that
// reason and its own missing member would prove nothing.
template <class Self>
struct MadeUpKind {
  using Transport = FolderTransport;
  using Location = MadeUpLocation<Self>;
  using Connect = MadeUpConnect<Self>;
  static constexpr std::string_view kStoredWord = "made-up";
  static constexpr std::string_view kReplyWord = "made_up";
  static constexpr std::string_view kEventWord = "made_up";
  static bool is_usable(const Location&);
  static FixedText unusable_reason(const Location&);
  static std::optional<FixedText> control_character_refusal(const Location&);
  static void write_row_fields(records::JsonWriter&, const Location&);
  static std::string location_text(const Location&);
  // This one needs a body: its return type is deduced, and SavedKind asks for has_value() on the
  // result.
  static auto read_secret(DestinationCredentialStore& store, std::string_view entry_id) {
    return store.get_host_secret(entry_id);
  }
  static KeyStoreResult<void> forget_secret(DestinationCredentialStore& store,
                                            std::string_view entry_id) {
    return store.delete_host_secret(entry_id);
  }
  static constexpr std::string_view kSecretStateKey = "made_up_state";
  static constexpr std::string_view kSecretForgottenKey = "made_up_forgotten";
  static SvcResult<destination_dispatch::FirstConnection<Connect>> connect_first(
      BackupSession&, std::string_view, const Location&, std::string, std::string_view,
      const HttpAgentSeams&);
  static SvcResult<FolderTransport> connect(const Connect&);
};

struct Whole : MadeUpKind<Whole> {};
// The int hides the inherited text under the same name. An int does not convert to a string_view,
// so the concept's check of this word fails.
struct WithoutStoredWord : MadeUpKind<WithoutStoredWord> {
  static constexpr int kStoredWord = 0;
};
struct WithoutReplyWord : MadeUpKind<WithoutReplyWord> {
  static constexpr int kReplyWord = 0;
};
struct WithoutEventWord : MadeUpKind<WithoutEventWord> {
  static constexpr int kEventWord = 0;
};
// Declaring the name here hides the base's function of that name, whatever its parameters. A call
// with a location then finds only this deleted one without parameters, so the requirement is not
// met. The function variants below work the same way.
struct WithoutUsability : MadeUpKind<WithoutUsability> {
  static void is_usable() = delete;
};
struct WithoutReason : MadeUpKind<WithoutReason> {
  static void unusable_reason() = delete;
};
struct WithoutControlCheck : MadeUpKind<WithoutControlCheck> {
  static void control_character_refusal() = delete;
};
struct WithoutRowFields : MadeUpKind<WithoutRowFields> {
  static void write_row_fields() = delete;
};
struct WithoutLocationText : MadeUpKind<WithoutLocationText> {
  static void location_text() = delete;
};
struct WithoutSecret : MadeUpKind<WithoutSecret> {
  static void read_secret() = delete;
};
struct WithoutForget : MadeUpKind<WithoutForget> {
  static void forget_secret() = delete;
};
// Hides both keys at once, so its case shows that the pair is asked for, not each key by itself.
struct WithoutSecretKeys : MadeUpKind<WithoutSecretKeys> {
  static constexpr int kSecretStateKey = 0;
  static constexpr int kSecretForgottenKey = 0;
};
// Nothing is missing here, but the location's Kind is Whole. The inherited functions also still
// take this kind's own location type, so they do not accept the replaced one.
struct WithAnotherKindsLocation : MadeUpKind<WithAnotherKindsLocation> {
  using Location = MadeUpLocation<Whole>;
};
// SavedKind does not ask for connect_first or connect, so this kind and the next stay saved kinds
// and fail ConnectableKind alone.
struct WithoutFirstConnection : MadeUpKind<WithoutFirstConnection> {
  static void connect_first() = delete;
};
struct WithoutConnect : MadeUpKind<WithoutConnect> {
  static void connect() = delete;
};

// The registry, its file, the credential state and the commands call the
// members SavedKind names; the connect those ConnectableKind adds. A listed
// kind failing either stops the build (the static_asserts of kind_list.h and
// destination_dispatch_connect.h).
TEST(KindList, AKindLackingWhatAnyPlaceCallsIsRefused) {
  using destination_dispatch::ConnectableKind;
  // Both concepts share one expected value: a kind that is no saved kind must not be connectable
  // either. Kinds for which the two answers differ do not fit this table and are checked after the
  // loop.
  const struct {
    std::string_view kind;
    bool saved;
    bool connectable;
    bool expected;
  } cases[] = {
      {"whole", SavedKind<Whole>, ConnectableKind<Whole>, true},
      {"no stored word", SavedKind<WithoutStoredWord>, ConnectableKind<WithoutStoredWord>, false},
      {"no reply word", SavedKind<WithoutReplyWord>, ConnectableKind<WithoutReplyWord>, false},
      {"no event word", SavedKind<WithoutEventWord>, ConnectableKind<WithoutEventWord>, false},
      {"no usability check", SavedKind<WithoutUsability>, ConnectableKind<WithoutUsability>, false},
      {"no refusal reason", SavedKind<WithoutReason>, ConnectableKind<WithoutReason>, false},
      {"no control-character check", SavedKind<WithoutControlCheck>,
       ConnectableKind<WithoutControlCheck>, false},
      {"no row fields", SavedKind<WithoutRowFields>, ConnectableKind<WithoutRowFields>, false},
      {"no location text", SavedKind<WithoutLocationText>, ConnectableKind<WithoutLocationText>,
       false},
      {"no secret", SavedKind<WithoutSecret>, ConnectableKind<WithoutSecret>, false},
      {"no forget", SavedKind<WithoutForget>, ConnectableKind<WithoutForget>, false},
      {"no removal event keys", SavedKind<WithoutSecretKeys>, ConnectableKind<WithoutSecretKeys>,
       false},
      {"another kind's location", SavedKind<WithAnotherKindsLocation>,
       ConnectableKind<WithAnotherKindsLocation>, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the streamed name tells which case it was.
    EXPECT_EQ(c.saved, c.expected) << c.kind;
    EXPECT_EQ(c.connectable, c.expected) << c.kind;
  }
  // A kind the registry could keep but not connect.
  EXPECT_TRUE(SavedKind<WithoutFirstConnection>);
  EXPECT_FALSE(ConnectableKind<WithoutFirstConnection>);
  EXPECT_TRUE(SavedKind<WithoutConnect>);
  EXPECT_FALSE(ConnectableKind<WithoutConnect>);
}

}  // namespace qm::destination::kind_list_test
