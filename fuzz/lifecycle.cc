// The archive rules on any bytes: a note as a user typed it, and a row's
// stored state, reason and note columns. The input's first byte picks the
// reason of the typed archive; the rest is the note, and also the three
// columns separated by the byte 0xFF. Whatever comes back keeps the rules:
// an archive holds a trimmed note of 1 to 1024 bytes without NUL, CR or LF
// exactly when its reason is "other", and "active" reads as active whatever
// else the row holds.
#include "svc-file/lifecycle.h"

#include <array>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"

namespace qm::fuzz::lifecycle_fuzz {

using namespace qm;

void expect_kept_rules(const std::expected<Lifecycle, LifecycleError>& result) {
  if (!result) {
    fuzz::expect(!result.error().display().empty(), "a refusal has a message");
    return;
  }
  const Lifecycle& value = *result;
  if (!value.is_archived()) {
    fuzz::expect(!value.reason() && !value.note(), "an active value has no reason or note");
    return;
  }
  const bool other = value.reason() == ArchiveReason::other;
  fuzz::expect(other == value.note().has_value(), "a note exactly with the reason other");
  if (!other) return;
  const std::string& note = *value.note();
  fuzz::expect(!note.empty() && note.size() <= kMaxArchiveNoteBytes, "a note of 1 to 1024 bytes");
  fuzz::expect(trim_unicode_white_space(note) == note, "a note is trimmed");
  fuzz::expect(note.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos,
               "a note holds no NUL, CR or LF");
}

// The next part of `rest` up to the separator byte 0xFF, or none when
// `rest` is used up.
std::optional<std::string_view> next_part(std::string_view& rest, bool& done) {
  if (done) return std::nullopt;
  const std::size_t cut = rest.find('\xff');
  const std::string_view part = rest.substr(0, cut);
  if (cut == std::string_view::npos) {
    done = true;
  } else {
    rest.remove_prefix(cut + 1);
  }
  return part;
}

}  // namespace qm::fuzz::lifecycle_fuzz

int qm::fuzz::lifecycle_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array<ArchiveReason, 4> kReasons = {
      ArchiveReason::superseded, ArchiveReason::wrong, ArchiveReason::irrelevant,
      ArchiveReason::other};
  const ArchiveReason reason = kReasons[data[0] % kReasons.size()];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  expect_kept_rules(Lifecycle::archived(reason, text));

  std::string_view rest = text;
  bool done = false;
  const std::string_view state = next_part(rest, done).value_or("");
  const auto stored_reason = next_part(rest, done);
  const auto stored_note = next_part(rest, done);
  const auto stored = Lifecycle::from_columns(state, stored_reason, stored_note);
  expect_kept_rules(stored);
  if (state == "active") fuzz::expect(stored && !stored->is_archived(), "active reads as active");
  return 0;
}
