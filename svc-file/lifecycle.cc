#include "svc-file/lifecycle.h"

#include <utility>

#include "platform/text.h"

namespace qm {
namespace lifecycle_detail {

constexpr std::array<std::string_view, 4> kReasonWords = {"superseded", "wrong", "irrelevant",
                                                          "other"};

constexpr std::string_view kActive = "active";
constexpr std::string_view kArchived = "archived";

bool has_nul_cr_or_lf(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The checks of a note for the reason "other", on the trimmed note.
std::expected<std::string, LifecycleError> other_note(std::string_view trimmed) {
  if (trimmed.empty()) return std::unexpected(LifecycleError{LifecycleError::OtherWithoutNote{}});
  if (trimmed.size() > kMaxArchiveNoteBytes) {
    return std::unexpected(
        LifecycleError{LifecycleError::NoteTooLong{trimmed.size(), kMaxArchiveNoteBytes}});
  }
  if (has_nul_cr_or_lf(trimmed)) {
    return std::unexpected(LifecycleError{LifecycleError::NoteHasControlChars{}});
  }
  return std::string(trimmed);
}

// The message and the debug form of each cause.
struct Describe {
  bool debug;

  std::string operator()(const LifecycleError::UnknownState& e) const {
    return debug ? "UnknownState(" + debug_quote(e.text) + ")"
                 : "unknown lifecycle state " + debug_quote(e.text);
  }
  std::string operator()(const LifecycleError::UnknownReason& e) const {
    return debug ? "UnknownReason(" + debug_quote(e.text) + ")"
                 : "unknown archive reason " + debug_quote(e.text);
  }
  std::string operator()(LifecycleError::NoteWithoutOther) const {
    return debug ? "NoteWithoutOther" : "a note is only meaningful with the `other` reason";
  }
  std::string operator()(LifecycleError::OtherWithoutNote) const {
    return debug ? "OtherWithoutNote" : "the `other` reason requires a note";
  }
  std::string operator()(LifecycleError::NoteTooLong e) const {
    const std::string len = std::to_string(e.len);
    const std::string max = std::to_string(e.max);
    return debug ? "NoteTooLong { len: " + len + ", max: " + max + " }"
                 : "archive note is " + len + " bytes; the maximum is " + max;
  }
  std::string operator()(LifecycleError::NoteHasControlChars) const {
    return debug ? "NoteHasControlChars" : "an archive note may not contain NUL, CR or LF";
  }
  std::string operator()(LifecycleError::ArchivedWithoutReason) const {
    return debug ? "ArchivedWithoutReason" : "archiving requires a reason";
  }
};

}  // namespace lifecycle_detail

std::optional<ArchiveReason> ArchiveReason::from_word(std::string_view word) {
  using namespace lifecycle_detail;
  for (std::size_t i = 0; i < kReasonWords.size(); ++i) {
    if (kReasonWords[i] == word) return ArchiveReason(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view ArchiveReason::word() const {
  using namespace lifecycle_detail;
  return kReasonWords[static_cast<std::size_t>(value_)];
}

std::string LifecycleError::display() const {
  using namespace lifecycle_detail;
  return std::visit(Describe{false}, cause);
}

std::string LifecycleError::debug() const {
  using namespace lifecycle_detail;
  return std::visit(Describe{true}, cause);
}

std::expected<Lifecycle, LifecycleError> Lifecycle::archived(ArchiveReason reason,
                                                             std::optional<std::string_view> note) {
  using namespace lifecycle_detail;
  const std::string_view trimmed = trim_unicode_white_space(note.value_or(std::string_view()));
  if (reason == ArchiveReason::other) {
    auto kept = other_note(trimmed);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return Lifecycle(reason, std::move(*kept));
  }
  if (!trimmed.empty()) return std::unexpected(LifecycleError{LifecycleError::NoteWithoutOther{}});
  return Lifecycle(reason, std::nullopt);
}

std::expected<Lifecycle, LifecycleError> Lifecycle::from_columns(
    std::string_view state, std::optional<std::string_view> reason,
    std::optional<std::string_view> note) {
  using namespace lifecycle_detail;
  if (state == kActive) return Lifecycle();
  if (state != kArchived) {
    return std::unexpected(LifecycleError{LifecycleError::UnknownState{std::string(state)}});
  }
  if (!reason) return std::unexpected(LifecycleError{LifecycleError::ArchivedWithoutReason{}});
  const auto known = ArchiveReason::from_word(*reason);
  if (!known) {
    return std::unexpected(LifecycleError{LifecycleError::UnknownReason{std::string(*reason)}});
  }
  return archived(*known, note);
}

}  // namespace qm
