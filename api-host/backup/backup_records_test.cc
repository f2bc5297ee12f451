// The backup requests as the program takes them from a call's `req`
// (required fields, secrets taken raw, a version of any number form), and
// the replies as the front end reads them: every key, in its order, with
// sizes and times as floats and absent values as null.
#include "api-host/backup/backup_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/backup/backup_dispatch.h"
#include "api-host/backup/encryption_records.h"
#include "api-host/backup/rollback_records.h"
#include "backup/engine/staleness.h"
#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm::backup_records_test {

using testing::args_error;
using testing::take_req;

// The length is passed explicitly, so an empty secret gives an empty string and a zero byte inside
// one would not cut it short. The copy is an ordinary string, made so that the tests can compare
// it.
std::string text_of(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

// Each required field of `T`, left out of an otherwise full `req`, is
// refused by name.
template <class T>
void expect_each_field_required(std::string_view command, const nlohmann::ordered_json& full) {
  // The full request has to parse first. Without that check, a mistake in `full` itself could pass
  // for the refusal the loop is looking for. ASSERT leaves only this helper, so the calls that
  // follow it in the test still run for the other request types.
  const auto whole = take_req<T>(command, nlohmann::ordered_json{{"req", full}}.dump());
  ASSERT_TRUE(whole.has_value()) << command << ": " << whole.error();
  // Each round starts from fresh copies of `full`, so a request differs from the accepted one in
  // exactly one field.
  for (const auto& [key, value] : full.items()) {
    nlohmann::ordered_json req = full;
    req.erase(key);
    const auto refused = take_req<T>(command, nlohmann::ordered_json{{"req", req}}.dump());
    // An ASSERT, because the next line reads `error()`, which is there only when the request was
    // refused.
    ASSERT_FALSE(refused.has_value()) << command << " without " << key;
    EXPECT_EQ(refused.error(), args_error(command, "missing field `" + key + "`"));
    nlohmann::ordered_json nulled = full;
    nulled[key] = nullptr;
    // A null must not count as a value for a required field. Only the refusal is checked here, not
    // its wording.
    EXPECT_FALSE(take_req<T>(command, nlohmann::ordered_json{{"req", nulled}}.dump()).has_value())
        << command << " with null " << key;
  }
}

// A braced list whose elements are all pairs led by a string becomes a JSON object, so this is
// `{"kind":"path","path":"/backups"}` and not a list of lists.
const nlohmann::ordered_json kPath = {{"kind", "path"}, {"path", "/backups"}};

TEST(BackupRecords, EveryRequestFieldIsRequired) {
  // The double braces matter with a single field: the outer list holds one pair and becomes an
  // object. With single braces it would be the two-element array `["destination", {...}]`.
  expect_each_field_required<BackupRequest>("back_up_now", {{"destination", kPath}});
  expect_each_field_required<GenerationRequest>("delete_backup_generation",
                                                {{"destination", kPath}, {"generation_id", "g"}});
  expect_each_field_required<RestoreRequest>("restore_backup_generation",
                                             {{"destination", kPath},
                                              {"generation_id", "g"},
                                              {"into_parent_dir", "/tmp"},
                                              {"folder_name", "n"}});
  expect_each_field_required<BeginEncryptionRequest>("begin_backup_encryption",
                                                     {{"destination", kPath}, {"passphrase", "p"}});
  expect_each_field_required<ConfirmEncryptionRequest>(
      "confirm_backup_encryption", {{"destination", kPath}, {"transcribed", "t"}});
  expect_each_field_required<UnlockRequest>("unlock_backup_destination",
                                            {{"destination", kPath}, {"passphrase", "p"}});
  expect_each_field_required<UnlockWithCodeRequest>("unlock_backup_with_code",
                                                    {{"destination", kPath}, {"transcribed", "t"}});
  expect_each_field_required<RotatePassphraseRequest>(
      "rotate_backup_passphrase",
      {{"destination", kPath}, {"current_passphrase", "a"}, {"new_passphrase", "b"}});
  expect_each_field_required<RotateWithCodeRequest>(
      "rotate_backup_passphrase_with_code",
      {{"destination", kPath}, {"transcribed", "a"}, {"new_passphrase", "b"}});
  expect_each_field_required<CheckRecoveryCodeRequest>(
      "check_backup_recovery_code", {{"destination", kPath}, {"transcribed", "t"}});
  expect_each_field_required<ReconcileReclaimRequest>(
      "reconcile_reclaim_mark", {{"destination", kPath}, {"listing_asserted_complete", true}});
  // The version is given as an integer here; the other number forms have their own test below.
  expect_each_field_required<EraseRollbackFileRequest>("erase_rollback_file", {{"version", 17}});
}

TEST(BackupRecords, SecretsAreTakenRawAndNeverQuotedInAnError) {
  // One request covers three things: spaces around a passphrase, an empty passphrase, and an
  // unknown key, `extra`, which must not cause a refusal.
  const auto rotate = take_req<RotatePassphraseRequest>(
      "rotate_backup_passphrase",
      R"({"req":{"destination":{"kind":"registered","entry_id":"e"},)"
      R"("current_passphrase":"  old one ","new_passphrase":"","extra":1}})");
  ASSERT_TRUE(rotate.has_value()) << rotate.error();
  // The spaces are part of the secret. Trimming them would yield a different passphrase from the
  // one typed.
  EXPECT_EQ(text_of(rotate->current_passphrase), "  old one ");
  // Present but empty is accepted when the request is read, unlike a missing or null field, which
  // is refused.
  EXPECT_EQ(text_of(rotate->new_passphrase), "");
  // The passphrase arrives as a list. The error may name the JSON type it met, "sequence", but not
  // the list's contents.
  const auto refused = take_req<UnlockRequest>(
      "unlock_backup_destination",
      R"({"req":{"destination":{"kind":"path","path":"/b"},"passphrase":["hunter2"]}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            args_error("unlock_backup_destination", "invalid type: sequence, expected a string"));
  // A passphrase typed into the wrong field is not quoted back either.
  const auto misplaced = take_req<UnlockRequest>(
      "unlock_backup_destination", R"({"req":{"destination":"hunter2","passphrase":"p"}})");
  ASSERT_FALSE(misplaced.has_value());
  // Only the absence of the typed text is asserted, so the wording of this error can change
  // without breaking the test. The message is printed on failure to show where the text got in.
  EXPECT_EQ(misplaced.error().find("hunter2"), std::string::npos) << misplaced.error();
}

TEST(BackupRecords, ARollbackVersionIsAnyJsonNumberButNotAString) {
  const struct {
    // Kept as JSON text and spliced into the request, so the parser meets the exact spelling, such
    // as `17` against `17.5`. Building the request from a double would lose that difference.
    std::string_view version;
    // Each value is exactly representable as a double, so plain equality is enough. 4294967296 is
    // 2^32, one more than an unsigned 32-bit integer can hold, and must come through unchanged.
    // Because -0.0 equals 0.0, that case shows the form is accepted but does not check the sign.
    double read;
  } cases[] = {
      {"17", 17.0}, {"17.5", 17.5}, {"-1", -1.0}, {"-0.0", -0.0}, {"4294967296", 4294967296.0}};
  for (const auto& c : cases) {
    const auto req = take_req<EraseRollbackFileRequest>(
        "erase_rollback_file", R"({"req":{"version":)" + std::string(c.version) + "}}");
    ASSERT_TRUE(req.has_value()) << c.version << ": " << req.error();
    EXPECT_EQ(req->version, c.read) << c.version;
  }
  // A request may also come as a list, with its values taken by position: 17 is the first element
  // and so fills `version`, the first field.
  const auto as_list = take_req<EraseRollbackFileRequest>("erase_rollback_file", R"({"req":[17]})");
  ASSERT_TRUE(as_list.has_value()) << as_list.error();
  EXPECT_EQ(as_list->version, 17.0);
  // Quotes make the same digits a string, which is refused and not converted. This error does
  // quote the value, in contrast to the passphrase errors above, which must not.
  const auto as_text =
      take_req<EraseRollbackFileRequest>("erase_rollback_file", R"({"req":{"version":"17"}})");
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error(),
            args_error("erase_rollback_file", R"(invalid type: string "17", expected f64)"));
}

TEST(BackupRecords, TheRunTheStateAndTheStalenessAreWrittenInTheirKeyOrder) {
  // The fields are filled by position, so the two neighbouring counts get different values, 3 and
  // 4, and swapped keys would show. `bytes_written` is a floating-point field and keeps its `.0`,
  // while the counts are written as plain integers.
  const BackupRunDto run{"r", "d", "n", 3, 4, 4096.0, 0, false, true};
  EXPECT_EQ(records::write_reply(run),
            R"({"run_id":"r","destination_id":"d","notebook_id":"n","objects_written":3,)"
            R"("objects_skipped":4,"bytes_written":4096.0,"reclaimed":0,"encrypted":false,)"
            R"("reclaim_refused_stale_listing":true})");
  EXPECT_EQ(records::write_reply(
                EncryptionStateDto{false, false, EncryptionBlockedReason::holds_generations}),
            R"({"encrypted":false,"can_enable":false,"blocked_reason":"holds_generations"})");
  // An absent time is written as null under its key; the key is not dropped. The next case turns
  // this round, with a time present and the days absent, so both optional fields are seen in both
  // states.
  EXPECT_EQ(records::write_reply(
                BackupStaleness{StalenessState::NeverBackedUp, std::nullopt, 10, true, true, 7}),
            R"({"state":"never_backed_up","last_backup_at":null,)"
            R"("oldest_unbacked_change_days":10,"from_cache":true,"signal":true,)"
            R"("threshold_days":7})");
  // A time this large must still be written out in full as `1700000000.0`, not in exponent form.
  EXPECT_EQ(records::write_reply(BackupStaleness{StalenessState::ClockUnusable, 1700000000.0,
                                                 std::nullopt, false, false, 7}),
            R"({"state":"clock_unusable","last_backup_at":1700000000.0,)"
            R"("oldest_unbacked_change_days":null,"from_cache":false,"signal":false,)"
            R"("threshold_days":7})");
}

TEST(BackupRecords, TheSmallRepliesAreWrittenInTheirKeyOrder) {
  const struct {
    // Holds the reply itself, since `write_reply` returns a temporary that a view would outlive.
    // `expected` can be a view because it points at a literal.
    std::string written;
    // These are raw strings, so `\n` in the recovery code's case is a backslash and an n: the JSON
    // escape for the real line break in the secret. Where a reply has several numbers they mostly
    // differ, as with 1 to 8 in the mark rebuild, so a value under the wrong key is caught.
    std::string_view expected;
  } cases[] = {
      {records::write_reply(RotateOutcomeDto{"d", UnlockSource::recovery_code, true}),
       R"({"destination_id":"d","source":"recovery_code","remembered":true})"},
      {records::write_reply(VerifyReportDto{"n", 4294967295, true, false}),
       R"({"notebook_id":"n","entries_checked":4294967295,"snapshot_rehashed":true,)"
       R"("every_entry_rehashed":false})"},
      {records::write_reply(
           RecoveryCodeDto{RecoveryCode(SecretBytes::from_text("AAAA-BBBB\nCCCC-DDDD"))}),
       R"({"rendered":"AAAA-BBBB\nCCCC-DDDD"})"},
      {records::write_reply(RecoveryCodeCheckDto{RecoveryCodeMatch::does_not_match, "m", false}),
       R"({"result":"does_not_match","message":"m","unlocked":false})"},
      {records::write_reply(GenerationDeletionDto{2, 0.0, 1, false}),
       R"({"objects_removed":2,"bytes_reclaimed":0.0,"objects_unmeasured":1,)"
       R"("reclaim_refused_stale_listing":false})"},
      {records::write_reply(RollbackEraseDto{17.0, 12288.0}),
       R"({"version":17.0,"bytes_freed":12288.0})"},
      {records::write_reply(ForgetKeysDto{1, 2, 3, 4, true, false}),
       R"({"cleared":1,"failed":2,"credentials_cleared":3,"credentials_failed":4,)"
       R"("set_intact":true,"unqualified":false})"},
      {records::write_reply(ReclaimMarkRebuildDto{1, 2, 3, 4, 5, 6, 7, 8}),
       R"({"before_highest_reserved":1.0,"before_highest_committed":2.0,)"
       R"("before_live_committed":3.0,"after_highest_reserved":4.0,)"
       R"("after_highest_committed":5.0,"after_live_committed":6.0,"observed_highest":7.0,)"
       R"("observed_count":8.0})"},
      {records::write_reply(RestoreOutcomeDto{"/n/r", 12.0, "n", true}),
       R"({"restored_path":"/n/r","entries_restored":12.0,"notebook_id":"n","encrypted":true})"},
      {records::write_reply(
           RollbackFileListDto{{{17.0, 100.0, 1700000000.0}, {3.0, 5.0, std::nullopt}}, true}),
       R"({"files":[{"version":17.0,"size_bytes":100.0,"modified_unix_secs":1700000000.0},)"
       R"({"version":3.0,"size_bytes":5.0,"modified_unix_secs":null}],"notebook_open":true})"},
  };
  // EXPECT lets the remaining cases run after a mismatch. The cases carry no name, but the two
  // strings printed show which reply failed.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(BackupRecords, AGenerationListWritesEmptyListsAndAbsentEstimatesAsSuch) {
  // Nothing is set, so this pins the defaults: lists come out as `[]` and not null, the nested
  // `other_notebooks` object is still written whole, and only `space` is null.
  GenerationListDto empty;
  EXPECT_EQ(records::write_reply(empty),
            R"({"generations":[],"other_notebooks":{"generations":[],"generation_count":0,)"
            R"("disk_size":0.0},"scoped_to_open_notebook":false,"space":null,"unreadable":[],)"
            R"("encrypted":false})");
  GenerationListDto full;
  // This generation has no title and is legacy, while the one under `other_notebooks` has a title
  // and is not, so both forms of each field are written.
  full.generations.push_back({"g", "n", std::nullopt, 1700000000.0, 10.0, 4.0, true});
  full.other_notebooks = {{{"h", "m", "Other", 1.0, 2.0, 3.0, false}}, 1, 2.0};
  full.scoped_to_open_notebook = true;
  // An estimate can be present while its `available` figure is not. The null then sits inside the
  // `space` object and does not replace it.
  full.space = SpaceEstimateDto{std::nullopt, 100.0, SpaceVerdict::unknown, 5.0};
  full.unreadable.push_back({"bad", "why"});
  full.encrypted = true;
  EXPECT_EQ(records::write_reply(full),
            R"({"generations":[{"id":"g","notebook_id":"n","notebook_title":null,)"
            R"("created_at":1700000000.0,"apparent_size":10.0,"reclaimable_size":4.0,)"
            R"("is_legacy":true}],"other_notebooks":{"generations":[{"id":"h","notebook_id":"m",)"
            R"("notebook_title":"Other","created_at":1.0,"apparent_size":2.0,)"
            R"("reclaimable_size":3.0,"is_legacy":false}],"generation_count":1,"disk_size":2.0},)"
            R"("scoped_to_open_notebook":true,"space":{"available":null,)"
            R"("required_for_next_run":100.0,"sufficient":"unknown","reserved":5.0},)"
            R"("unreadable":[{"id":"bad","reason":"why"}],"encrypted":true})");
}

TEST(BackupRecords, EveryStepHasItsWordInItsPlace) {
  // The words are spelled out as literals, not derived from the enumerators, so a word that
  // slipped to a neighbouring step would fail here.
  EXPECT_EQ(step_word(BackupErrorStep::rollback_file_erase), "rollback_file_erase");
  EXPECT_EQ(step_word(BackupErrorStep::no_active_notebook), "no_active_notebook");
  EXPECT_EQ(step_word(BackupErrorStep::destination_locked), "destination_locked");
  EXPECT_EQ(step_word(BackupErrorStep::registered_destination_unencrypted),
            "registered_destination_unencrypted");
  EXPECT_EQ(step_word(BackupErrorStep::destination_not_configured), "destination_not_configured");
}

TEST(BackupRecords, TheFailureIsWrittenWithItsStepAndReasonAsWords) {
  // With no locked reason the key is still written, as null, so the object has the same three keys
  // for either failure in this test.
  EXPECT_EQ(
      write_failure(BackupCommandError{BackupErrorStep::wrong_passphrase, "the passphrase is wrong",
                                       std::nullopt}),
      R"({"step":"wrong_passphrase","message":"the passphrase is wrong","locked_reason":null})");
  EXPECT_EQ(write_failure(BackupCommandError{
                BackupErrorStep::destination_locked,
                "this destination is encrypted and no key is available on this computer yet",
                DestinationLockedReason::no_entry}),
            R"({"step":"destination_locked","message":"this destination is encrypted and no key )"
            R"(is available on this computer yet","locked_reason":"no_entry"})");
}

TEST(BackupRecords, TheRunClockReadsWholeSecondsOfNow) {
  // The clock is read before and after the call, and each reading is cut to whole seconds just as
  // the result should be.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = backup_dispatch::unix_now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The bounds are inclusive and not an equality, because a second may turn between the readings:
  // 100.9, 101.0 and 101.1 give 100, 101 and 101. The test relies on the system clock not being
  // set back meanwhile.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace qm::backup_records_test
