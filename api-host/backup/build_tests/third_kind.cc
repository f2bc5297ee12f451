// A made-up third saved kind put in a list beside the two there are, as a
// new kind would be put in kind_list.h. Built by the KindList.ThirdKind
// tests (CMakeLists.txt): whole it builds; QM_THIRD_KIND_WITHOUT_FORGET
// leaves out the forgetting of its secret at removal, and
// QM_THIRD_KIND_WITHOUT_PROBLEM its connection test's problem, and either
// must stop the build.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api-host/backup/destination_records.h"
#include "backup/destination/kind_list.h"

namespace qm::third_kind {

struct MadeUpKind;

struct MadeUpLocation {
  using Kind = MadeUpKind;
};
struct MadeUpConnect {
  using Kind = MadeUpKind;
};

enum class MadeUpProblemKind : std::uint8_t { unreachable };
constexpr std::array<std::string_view, 1> record_words(MadeUpProblemKind) {
  return {"unreachable"};
}

struct MadeUpKind {
  using Transport = FolderTransport;
  using Location = MadeUpLocation;
  using Connect = MadeUpConnect;
  static constexpr std::string_view kStoredWord = "made-up";
  static constexpr std::string_view kReplyWord = "made_up";
  static constexpr std::string_view kEventWord = "made_up";
  static bool is_usable(const Location&);
  static FixedText unusable_reason(const Location&);
  static std::optional<FixedText> control_character_refusal(const Location&);
  static void write_row_fields(records::JsonWriter&, const Location&);
  static std::string location_text(const Location&);
  static auto read_secret(DestinationCredentialStore& store, std::string_view entry_id) {
    return store.get_host_secret(entry_id);
  }
#ifndef QM_THIRD_KIND_WITHOUT_FORGET
  static KeyStoreResult<void> forget_secret(DestinationCredentialStore& store,
                                            std::string_view entry_id) {
    return store.delete_host_secret(entry_id);
  }
#endif
  static constexpr std::string_view kSecretStateKey = "made_up_state";
  static constexpr std::string_view kSecretForgottenKey = "made_up_forgotten";
};

using ThreeKinds = TypeList<ObjectStoreKind, HostKind, MadeUpKind>;

}  // namespace qm::third_kind

#ifndef QM_THIRD_KIND_WITHOUT_PROBLEM
template <>
struct qm::ConnectionProblemOf<qm::third_kind::MadeUpKind> {
  using Kind = third_kind::MadeUpKind;
  third_kind::MadeUpProblemKind problem = third_kind::MadeUpProblemKind::unreachable;
  static constexpr auto kRecord = records::record<ConnectionProblemOf>(
      "MadeUp", records::field("problem", &ConnectionProblemOf::problem));
};
#endif

namespace qm::third_kind {

// What kind_list.h checks of the saved kinds, and what the commands'
// records make of them.
static_assert(check_saved_kinds(ThreeKinds{}));
using ThreeKindProblem = ConnectionProblemAmong<ThreeKinds>;
static_assert(std::variant_size_v<ThreeKindProblem::variant> == 3);
static_assert(ThreeKindProblem::kTagged.words[2] == "made_up");

}  // namespace qm::third_kind
