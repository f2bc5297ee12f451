// The archive state of a node or a canvas: `Lifecycle`, either active or
// archived with an `ArchiveReason` and, for the reason "other" only, a note.
// Two ways lead to an archived value, and both apply the same rules, so every
// value in memory keeps them: `Lifecycle::archived` from what a user asked
// for, `Lifecycle::from_columns` from what a row stores (a stored note is
// trimmed and checked again on every read). A value that breaks the rules is
// a `LifecycleError`, never a value. Nothing here touches storage.
//
// The note rules, in the order they are checked: the note is trimmed of
// Unicode white space at both ends (absent counts as empty); with "other" an
// empty note is OtherWithoutNote, more than 1024 bytes NoteTooLong, a NUL, LF
// or CR inside NoteHasControlChars; with any other reason a non-empty note is
// NoteWithoutOther and a note of white space only is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qm {

// Why something was archived, always written and read as its lower-case word.
class ArchiveReason {
 public:
  enum class Value : std::uint8_t { superseded, wrong, irrelevant, other };
  using enum Value;

  constexpr ArchiveReason(Value value) : value_(value) {}

  // The reason whose word is exactly `word` (byte for byte: "Wrong" or
  // " wrong" is no reason); none otherwise.
  static std::optional<ArchiveReason> from_word(std::string_view word);
  std::string_view word() const;
  constexpr Value value() const { return value_; }

  friend constexpr bool operator==(ArchiveReason, ArchiveReason) = default;

 private:
  Value value_;
};

// The longest note an archive keeps, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxArchiveNoteBytes = 1024;

// A value the archive rules refuse: what the user asked for, or what a row
// stores.
struct LifecycleError {
  // A stored state other than "active" and "archived".
  struct UnknownState {
    std::string text;
    friend bool operator==(const UnknownState&, const UnknownState&) = default;
  };
  // A stored reason that is not one of the four words.
  struct UnknownReason {
    std::string text;
    friend bool operator==(const UnknownReason&, const UnknownReason&) = default;
  };
  struct NoteWithoutOther {
    friend bool operator==(NoteWithoutOther, NoteWithoutOther) = default;
  };
  struct OtherWithoutNote {
    friend bool operator==(OtherWithoutNote, OtherWithoutNote) = default;
  };
  struct NoteTooLong {
    std::size_t len;  // of the trimmed note
    std::size_t max;
    friend bool operator==(NoteTooLong, NoteTooLong) = default;
  };
  struct NoteHasControlChars {
    friend bool operator==(NoteHasControlChars, NoteHasControlChars) = default;
  };
  // A stored "archived" state without a reason.
  struct ArchivedWithoutReason {
    friend bool operator==(ArchivedWithoutReason, ArchivedWithoutReason) = default;
  };

  std::variant<UnknownState, UnknownReason, NoteWithoutOther, OtherWithoutNote, NoteTooLong,
               NoteHasControlChars, ArchivedWithoutReason>
      cause;

  // The message, e.g. "the `other` reason requires a note"; a stored text
  // appears in its quoted form ("unknown archive reason \"Wrong\"").
  std::string display() const;
  // The structural form, e.g. `NoteTooLong { len: 1025, max: 1024 }`.
  std::string debug() const;

  friend bool operator==(const LifecycleError&, const LifecycleError&) = default;
};

class Lifecycle {
 public:
  // Active.
  Lifecycle() = default;

  // An archive the user asks for: `note` as typed, none when not given.
  static std::expected<Lifecycle, LifecycleError> archived(ArchiveReason reason,
                                                           std::optional<std::string_view> note);

  // The value a row stores: its state text ("active" or "archived"), reason
  // and note columns. "active" ignores the other two whatever they hold.
  static std::expected<Lifecycle, LifecycleError> from_columns(
      std::string_view state, std::optional<std::string_view> reason,
      std::optional<std::string_view> note);

  bool is_archived() const { return reason_.has_value(); }
  // The stored state word: "active" or "archived".
  std::string_view state_word() const { return reason_ ? "archived" : "active"; }
  // The reason of an archived value; none when active.
  std::optional<ArchiveReason> reason() const { return reason_; }
  // The trimmed note of an archive with the reason "other"; none otherwise.
  const std::optional<std::string>& note() const { return note_; }

  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;

 private:
  Lifecycle(ArchiveReason reason, std::optional<std::string> note)
      : reason_(reason), note_(std::move(note)) {}

  std::optional<ArchiveReason> reason_;  // none while active
  std::optional<std::string> note_;      // only with the reason "other"
};

}  // namespace qm
