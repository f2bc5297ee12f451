// The archive rules as tables: an archive a user asks for, a row's stored
// columns, the reason words, and each error's message and debug form.
#include "svc-file/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using E = LifecycleError;

// A note of `n` copies of `piece`.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// What a rule answers, for comparison: the kept note, or the error's debug
// form.
struct Outcome {
  std::optional<ArchiveReason> reason;
  std::optional<std::string> note;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (!o.error.empty()) return os << o.error;
    return os << (o.reason ? o.reason->word() : "active") << " note=" << o.note.value_or("<none>");
  }
};

Outcome outcome(const std::expected<Lifecycle, LifecycleError>& result) {
  if (!result) return {std::nullopt, std::nullopt, result.error().debug()};
  return {result->reason(), result->note(), ""};
}

Outcome kept(ArchiveReason reason, std::optional<std::string> note = std::nullopt) {
  return {reason, std::move(note), ""};
}
Outcome refused(const LifecycleError& error) { return {std::nullopt, std::nullopt, error.debug()}; }

TEST(LifecycleArchived, TheNoteRulesInTheirOrder) {
  const std::string kib = std::string(1024, 'n');
  const std::string with_lf = std::string(1000, 'x') + "\n" + std::string(999, 'y');
  struct Case {
    std::string name;
    ArchiveReason reason;
    std::optional<std::string> note;
    Outcome want;
  } cases[] = {
      {"1024 bytes", ArchiveReason::other, kib, kept(ArchiveReason::other, kib)},
      {"1025 bytes", ArchiveReason::other, kib + "n", refused({E::NoteTooLong{1025, 1024}})},
      {"342 three-byte characters", ArchiveReason::other, repeated("\u20ac", 342),
       refused({E::NoteTooLong{1026, 1024}})},
      {"1024 bytes inside white space", ArchiveReason::other, " \t" + kib + "\u3000\n",
       kept(ArchiveReason::other, kib)},
      {"no-break and ideographic spaces", ArchiveReason::other, "\u00a0moved\u3000",
       kept(ArchiveReason::other, "moved")},
      {"a line feed at the end is trimmed", ArchiveReason::other, "  a\n  ",
       kept(ArchiveReason::other, "a")},
      {"length before control characters", ArchiveReason::other, with_lf,
       refused({E::NoteTooLong{2000, 1024}})},
      {"a tab inside", ArchiveReason::other, "a\tb", kept(ArchiveReason::other, "a\tb")},
      {"a line feed inside", ArchiveReason::other, "a\nb", refused({E::NoteHasControlChars{}})},
      {"a carriage return inside", ArchiveReason::other, "a\rb",
       refused({E::NoteHasControlChars{}})},
      {"a NUL inside", ArchiveReason::other, std::string("a\0b", 3),
       refused({E::NoteHasControlChars{}})},
      {"other without a note", ArchiveReason::other, std::nullopt,
       refused({E::OtherWithoutNote{}})},
      {"other with spaces", ArchiveReason::other, "   ", refused({E::OtherWithoutNote{}})},
      {"wrong with spaces and tabs", ArchiveReason::wrong, " \t \t", kept(ArchiveReason::wrong)},
      {"wrong with a letter", ArchiveReason::wrong, "a", refused({E::NoteWithoutOther{}})},
      {"superseded without a note", ArchiveReason::superseded, std::nullopt,
       kept(ArchiveReason::superseded)},
      {"irrelevant with an empty note", ArchiveReason::irrelevant, "",
       kept(ArchiveReason::irrelevant)},
      {"irrelevant with a long note", ArchiveReason::irrelevant, kib + kib,
       refused({E::NoteWithoutOther{}})},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> note =
        c.note ? std::optional<std::string_view>(*c.note) : std::nullopt;
    EXPECT_EQ(outcome(Lifecycle::archived(c.reason, note)), c.want) << c.name;
  }
}

TEST(LifecycleFromColumns, StoredColumnsFollowTheSameRules) {
  struct Case {
    std::string state;
    std::optional<std::string> reason, note;
    Outcome want;
  } cases[] = {
      {"active", std::nullopt, std::nullopt, {}},
      {"active", "Wrong", "left over", {}},
      {"archived", "wrong", std::nullopt, kept(ArchiveReason::wrong)},
      {"archived", "other", "  why \n", kept(ArchiveReason::other, "why")},
      {"archived", std::nullopt, "a note", refused({E::ArchivedWithoutReason{}})},
      {"archived", "Wrong", std::nullopt, refused({E::UnknownReason{"Wrong"}})},
      {"archived", "", std::nullopt, refused({E::UnknownReason{""}})},
      {"archived", "other", std::nullopt, refused({E::OtherWithoutNote{}})},
      {"archived", "wrong", "why", refused({E::NoteWithoutOther{}})},
      {"Archived", "wrong", std::nullopt, refused({E::UnknownState{"Archived"}})},
      {"", std::nullopt, std::nullopt, refused({E::UnknownState{""}})},
  };
  for (const Case& c : cases) {
    const auto view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    EXPECT_EQ(outcome(Lifecycle::from_columns(c.state, view(c.reason), view(c.note))), c.want)
        << c.state << " " << c.reason.value_or("NULL");
  }
}

TEST(LifecycleError, MessagesAndDebugForms) {
  struct Case {
    LifecycleError error;
    std::string display, debug;
  } cases[] = {
      {{E::UnknownState{"gone\n\"x\""}},
       R"(unknown lifecycle state "gone\n\"x\"")",
       R"(UnknownState("gone\n\"x\""))"},
      {{E::UnknownReason{"Wrong"}},
       R"(unknown archive reason "Wrong")",
       R"(UnknownReason("Wrong"))"},
      {{E::NoteWithoutOther{}},
       "a note is only meaningful with the `other` reason",
       "NoteWithoutOther"},
      {{E::OtherWithoutNote{}}, "the `other` reason requires a note", "OtherWithoutNote"},
      {{E::NoteTooLong{1025, 1024}},
       "archive note is 1025 bytes; the maximum is 1024",
       "NoteTooLong { len: 1025, max: 1024 }"},
      {{E::NoteHasControlChars{}},
       "an archive note may not contain NUL, CR or LF",
       "NoteHasControlChars"},
      {{E::ArchivedWithoutReason{}}, "archiving requires a reason", "ArchivedWithoutReason"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ArchiveReason, ItsWordsExactly) {
  const std::vector<std::pair<std::string, std::optional<ArchiveReason>>> cases = {
      {"superseded", ArchiveReason::superseded},
      {"wrong", ArchiveReason::wrong},
      {"irrelevant", ArchiveReason::irrelevant},
      {"other", ArchiveReason::other},
      {"Wrong", std::nullopt},
      {" wrong", std::nullopt},
      {"wrong ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, reason] : cases) {
    EXPECT_EQ(ArchiveReason::from_word(word), reason) << word;
    if (reason) {
      EXPECT_EQ(reason->word(), word);
    }
  }
}

}  // namespace
}  // namespace qm
