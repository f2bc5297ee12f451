/*
 * Binds the names of the desktop commands to the functions that serve them, in one table fixed at
 * compile time, and answers questions about that table. An entry joins a handler to its command
 * name, the arguments it takes, the pool its work runs on and the form its errors take. A second
 * array of pointers, sorted while compiling, serves lookup by name, so the table itself can stay
 * grouped by subject. Static assertions check the entry count and the names before anything can
 * run, and the lookup relies on what they prove. Other functions build the answer for work that
 * did not finish and print the table as Markdown.
 */
#include "desktop/command_table.h"

#include <algorithm>
#include <array>

#include "api-host/backup/backup_dispatch_delete.h"
#include "api-host/backup/backup_dispatch_list.h"
#include "api-host/backup/backup_dispatch_reconcile.h"
#include "api-host/backup/backup_dispatch_restore.h"
#include "api-host/backup/backup_dispatch_run.h"
#include "api-host/backup/backup_dispatch_staleness.h"
#include "api-host/backup/backup_dispatch_verify.h"
#include "api-host/backup/destination_dispatch.h"
#include "api-host/backup/encryption_dispatch_code.h"
#include "api-host/backup/encryption_dispatch_setup.h"
#include "api-host/backup/encryption_dispatch_unlock.h"
#include "api-host/backup/rollback_dispatch.h"
#include "api-host/calendar_dispatch.h"
#include "api-host/catalog_dispatch.h"
#include "api-host/dataset_dispatch.h"
#include "api-host/form_answers_dispatch.h"
#include "api-host/group_dispatch.h"
#include "api-host/health_dispatch.h"
#include "api-host/instance_dispatch.h"
#include "api-host/link_dispatch.h"
#include "api-host/meta_dispatch.h"
#include "api-host/notebook_state_listing.h"
#include "api-host/notebook_state_session.h"
#include "api-host/notebook_state_user_paths.h"
#include "api-host/photo_dispatch.h"
#include "api-host/rich_text_dispatch.h"
#include "api-host/search_dispatch.h"
#include "api-host/settings_dispatch.h"
#include "api-host/sketch_dispatch.h"
#include "api-host/tag_dispatch.h"
#include "api-host/template_dispatch.h"
#include "api-host/tree_dispatch.h"
#include "desktop/command_task.h"
#include "desktop/core_commands.h"
#include "records/reply.h"

namespace qm::desktop {
namespace command_table_detail {

// These short forms keep an entry to a single line. `Pool::MainThread` has none because
// `quit_gate_refused` is the one entry that uses it, and it spells the pool out.
constexpr Pool kWorker = Pool::Worker;
// Taken by the backup, encryption and destination entries, and also by `check_notebook_health` and
// `repair_notebook`, which keep the plain text error form. Pool and error form are therefore
// separate choices: one can't be derived from the other.
constexpr Pool kBlocking = Pool::Blocking;
constexpr ErrorForm kText = ErrorForm::Text;
// Entries with this form get a structured `BackupCommandError` from `blocking_fallback`, where
// `kText` entries get a plain message. A caller reading the failure has to know which of the two
// shapes the command uses.
constexpr ErrorForm kBackupError = ErrorForm::BackupCommandError;
// For commands with no error value to hand back. If such a command's work is cut short,
// `blocking_fallback` still has to give a success-shaped answer, either the entry's own fallback
// text or null. Of the `kBlocking` entries, `forget_all_backup_keys` brings its own text and
// `cancel_backup_encryption` relies on null.
constexpr ErrorForm kNoError = ErrorForm::None;

// What `forget_all_backup_keys` answers when its work does not run to its
// end: nothing cleared, and the key set not known to be intact.
constexpr std::string_view kNoKeysForgotten =
    R"({"cleared":0,"failed":0,"credentials_cleared":0,"credentials_failed":0,)"
    R"("set_intact":false,"unqualified":false})";

// One line a command, however long, so that a search for its name shows
// the whole entry.
// clang-format off
constexpr CommandSpec kCommands[] = {
    // Notebook opening and settings.
    command<&settings_dispatch::get_app_settings>("get_app_settings", {kApp}, kWorker, kText),
    command<&settings_dispatch::set_app_settings>("set_app_settings", {kReq, kApp}, kWorker, kText),
    command<&settings_dispatch::get_bundle_settings>("get_bundle_settings", {kRegistry, kReq}, kWorker, kText),
    command<&settings_dispatch::set_bundle_settings>("set_bundle_settings", {kRegistry, kReq}, kWorker, kText),
    command<&notebook_state::open_or_create_notebook>("open_or_create_notebook", {kHandle, kRegistry, kReq, kApp}, kWorker, kText),
    command<&notebook_state::open_notebook>("open_notebook", {kHandle, kRegistry, kReq, kApp}, kWorker, kText),
    command<&health_dispatch::health_check>("health_check", {kReq}, kWorker, kNoError),
    command<&notebook_state::is_notebook_open>("is_notebook_open", {kHandle}, kWorker, kNoError),
    command<&notebook_state::record_shutdown>("record_shutdown", {kHandle, kWatchdog, kReq, kApp}, kWorker, kNoError),
    command<&catalog_dispatch::get_notebook_catalog>("get_notebook_catalog", {kApp}, kWorker, kText),
    command<&notebook_state::get_notebook_storage_root>("get_notebook_storage_root", {kApp}, kWorker, kNoError),
    command<&notebook_state::resolve_new_notebook_path>("resolve_new_notebook_path", {kRoot, kName}, kWorker, kText),
    command<&notebook_state::list_notebooks_in_root>("list_notebooks_in_root", {kRoot}, kWorker, kText),
    command<&health_dispatch::check_notebook_health>("check_notebook_health", {kReq, kApp}, kBlocking, kText),
    command<&health_dispatch::repair_notebook>("repair_notebook", {kReq, kApp}, kBlocking, kText),

    // Notebook tree.
    command<&tree_dispatch::get_node>("get_node", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::get_children>("get_children", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::insert_node>("insert_node", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::move_node>("move_node", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::delete_node>("delete_node", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::clone_node>("clone_node", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::rename_node>("rename_node", {kHandle, kReq}, kWorker, kText),
    command<&template_dispatch::copy_page_canvases>("copy_page_canvases", {kHandle, kReq}, kWorker, kText),
    command<&template_dispatch::make_template>("make_template", {kHandle, kReq}, kWorker, kText),
    command<&template_dispatch::new_from_template>("new_from_template", {kHandle, kReq}, kWorker, kText),
    command<&template_dispatch::set_node_settings>("set_node_settings", {kHandle, kReq}, kWorker, kText),
    command<&template_dispatch::set_template_flag>("set_template_flag", {kHandle, kReq}, kWorker, kText),
    command<&tree_dispatch::archive_node>("archive_node", {kHandle, kReq, kApp}, kWorker, kText),
    command<&tree_dispatch::retrieve_node>("retrieve_node", {kHandle, kReq, kApp}, kWorker, kText),
    command<&tree_dispatch::migrate_node>("migrate_node", {kHandle, kReq}, kWorker, kText),

    // Canvas instances and documents.
    command<&photo_dispatch::add_photo_command>("add_photo", {kHandle, kDropList, kReq}, kWorker, kText),
    command<&photo_dispatch::get_blob_bytes>("get_blob_bytes", {kHandle, kInFlight, kReq}, kWorker, kText),
    command<&instance_dispatch::create_instance>("create_instance", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::update_instance>("update_instance", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::delete_instance>("delete_instance", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::list_instances>("list_instances", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::archive_instance>("archive_instance", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::retrieve_instance>("retrieve_instance", {kHandle, kReq}, kWorker, kText),
    command<&instance_dispatch::resolve_canvas>("resolve_canvas", {kHandle, kReq}, kWorker, kText),
    command<&group_dispatch::create_group>("create_group", {kHandle, kReq}, kWorker, kText),
    command<&group_dispatch::delete_group>("delete_group", {kHandle, kReq}, kWorker, kText),
    command<&group_dispatch::group_instances>("group_instances", {kHandle, kReq}, kWorker, kText),
    command<&group_dispatch::ungroup_instances>("ungroup_instances", {kHandle, kReq}, kWorker, kText),
    command<&group_dispatch::list_groups_by_page>("list_groups_by_page", {kHandle, kReq}, kWorker, kText),
    command<&rich_text_dispatch::create_rich_text_instance>("create_rich_text_instance", {kHandle, kReq}, kWorker, kText),
    command<&rich_text_dispatch::get_rich_text_instance>("get_rich_text_instance", {kHandle, kReq}, kWorker, kText),
    command<&rich_text_dispatch::set_rich_text_instance_doc>("set_rich_text_instance_doc", {kHandle, kReq}, kWorker, kText),
    command<&form_answers_dispatch::read_form_answers_file>("read_form_answers_file", {kHandle, kReq}, kWorker, kText),
    command<&form_answers_dispatch::write_form_answers_file>("write_form_answers_file", {kHandle, kReq}, kWorker, kText),
    command<&sketch_dispatch::create_sketch_instance>("create_sketch_instance", {kHandle, kReq}, kWorker, kText),
    command<&sketch_dispatch::get_sketch_instance>("get_sketch_instance", {kHandle, kReq}, kWorker, kText),
    command<&sketch_dispatch::set_sketch_instance_doc>("set_sketch_instance_doc", {kHandle, kReq}, kWorker, kText),
    command<&photo_dispatch::pick_photo>("pick_photo", {kHandle, kDropList, kApp}, kWorker, kText),

    // Search.
    command<&search_dispatch::rebuild_search_index>("rebuild_search_index", {kHandle, kReq}, kWorker, kText),
    command<&search_dispatch::search_query>("search_query", {kHandle, kReq}, kWorker, kText),
    command<&search_dispatch::parse_search_query>("parse_search_query", {kHandle, kReq}, kWorker, kText),
    command<&search_dispatch::search_capabilities>("search_capabilities", {kHandle, kReq}, kWorker, kText),

    // Tags and item metadata.
    command<&tag_dispatch::create_or_get_tag>("create_or_get_tag", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::rename_tag>("rename_tag", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::merge_tags>("merge_tags", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::delete_tag>("delete_tag", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::apply_tag>("apply_tag", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::remove_tag>("remove_tag", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::list_tags_for_item>("list_tags_for_item", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::list_all_tags>("list_all_tags", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::create_tag_alias>("create_tag_alias", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::delete_tag_alias>("delete_tag_alias", {kHandle, kReq}, kWorker, kText),
    command<&tag_dispatch::list_tag_aliases>("list_tag_aliases", {kHandle, kReq}, kWorker, kText),
    command<&meta_dispatch::set_item_meta>("set_item_meta", {kHandle, kReq}, kWorker, kText),
    command<&meta_dispatch::remove_item_meta>("remove_item_meta", {kHandle, kReq}, kWorker, kText),
    command<&meta_dispatch::get_item_meta>("get_item_meta", {kHandle, kReq}, kWorker, kText),

    // Tables.
    command<&dataset_dispatch::add_dataset>("add_dataset", {kHandle, kDropList, kReq}, kWorker, kText),
    command<&dataset_dispatch::list_dataset>("list_dataset", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::paste_dataset>("paste_dataset", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::pick_dataset>("pick_dataset", {kHandle, kDropList, kReq, kApp}, kWorker, kText),
    command<&dataset_dispatch::update_cell>("update_cell", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::insert_row>("insert_row", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::delete_row>("delete_row", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::add_column>("add_column", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::delete_column>("delete_column", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::rename_column>("rename_column", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::reorder_column>("reorder_column", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::create_editable_table>("create_editable_table", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::convert_to_editable>("convert_to_editable", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::create_blank_form_target>("create_blank_form_target", {kHandle, kReq}, kWorker, kText),
    command<&dataset_dispatch::create_form_target>("create_form_target", {kHandle, kReq}, kWorker, kText),

    // Calendar import and events.
    command<&calendar_dispatch::add_ics>("add_ics", {kHandle, kDropList, kReq}, kWorker, kText),
    command<&calendar_dispatch::list_calendar_events>("list_calendar_events", {kHandle, kReq}, kWorker, kText),
    command<&calendar_dispatch::get_calendar_event_detail>("get_calendar_event_detail", {kHandle, kReq}, kWorker, kText),
    command<&calendar_dispatch::pick_ics>("pick_ics", {kHandle, kDropList, kReq, kApp}, kWorker, kText),

    // Backup destinations.
    command<&destination_dispatch::list_registered>("list_registered_destinations", {kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::save_object_store>("save_object_store_destination", {kReq, kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::save_host>("save_host_destination", {kReq, kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::pair_with_short_code>("pair_with_short_code", {kReq, kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::removal_disclosure>("object_store_removal_disclosure", {kEntryId, kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::remove_destination>("remove_object_store_destination", {kEntryId, kApp}, kBlocking, kBackupError),
    command<&destination_dispatch::test_registered_connection>("test_registered_connection", {kEntryId, kApp}, kBlocking, kBackupError),

    // Backup and encryption.
    command<&backup_dispatch::back_up_now>("back_up_now", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::backup_staleness>("backup_staleness", {kDestinationPath, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::verify_backup>("verify_backup", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::list_generations>("list_backup_generations", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::delete_backup_generation>("delete_backup_generation", {kReq, kApp}, kBlocking, kBackupError),
    command<&rollback_dispatch::list_rollback_files>("list_rollback_files", {kApp}, kBlocking, kBackupError),
    command<&rollback_dispatch::erase_rollback_file>("erase_rollback_file", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::verify_backup_generation>("verify_backup_generation", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::restore_backup_generation>("restore_backup_generation", {kReq, kApp}, kBlocking, kBackupError),
    command<&backup_dispatch::reconcile_reclaim_mark>("reconcile_reclaim_mark", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::check_recovery_code>("check_backup_recovery_code", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::backup_encryption_state>("backup_encryption_state", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::begin_backup_encryption>("begin_backup_encryption", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::cancel_backup_encryption>("cancel_backup_encryption", {kApp}, kBlocking, kNoError),
    command<&encryption_dispatch::confirm_backup_encryption>("confirm_backup_encryption", {kReq, kPassphrase, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::unlock_destination>("unlock_backup_destination", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::forget_all_keys>("forget_all_backup_keys", {kApp}, kBlocking, kNoError, kNoKeysForgotten),
    command<&encryption_dispatch::unlock_with_code>("unlock_backup_with_code", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::rotate_passphrase>("rotate_backup_passphrase", {kReq, kApp}, kBlocking, kBackupError),
    command<&encryption_dispatch::rotate_passphrase_with_code>("rotate_backup_passphrase_with_code", {kReq, kApp}, kBlocking, kBackupError),

    // Application shell.
    command<&core_commands::quit_gate_refused>("quit_gate_refused", {kWatchdog}, Pool::MainThread, kNoError),
    command<&link_dispatch::open_external_link>("open_external_link", {kHref, kApp}, kWorker, kText),
};
// clang-format on

constexpr std::size_t kCount = std::size(kCommands);
// Adding or removing an entry stops the build until `kCommandCount` is changed to match, so a line
// dropped or pasted twice by accident doesn't pass unnoticed.
static_assert(kCount == kCommandCount);

// A strict ordering by size first and by bytes only between names of equal size, so most unequal
// pairs are settled by comparing two integers. It isn't alphabetical: `pick_ics` (8 bytes) comes
// before `add_photo` (9 bytes), while `add_photo` comes before `move_node` because both have 9
// bytes and 'a' is less than 'm'. The sort that builds `kByName` and the search in `find_command`
// must both use this same ordering, or the binary search would miss names that are present.
constexpr bool shorter(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The entries ordered by name length, then bytes: the lookup index.
constexpr auto kByName = [] {
  // Holds pointers rather than copies, so an entry found through the index is the very element of
  // `kCommands`. The array has static storage, which is what lets a constexpr object keep these
  // addresses and lets callers hold them for the whole run.
  std::array<const CommandSpec*, kCount> index{};
  for (std::size_t i = 0; i < kCount; ++i) index[i] = &kCommands[i];
  // Sorting the pointers leaves `kCommands` in its written order, which `command_table` and
  // `render_command_list` expose. Two equal names would end up side by side here, in no particular
  // order, and `table_is_sound` depends on that to find them.
  std::sort(index.begin(), index.end(),
            [](const CommandSpec* a, const CommandSpec* b) { return shorter(a->name, b->name); });
  return index;
}();

// Proves what `find_command` takes for granted: the lengths are within bounds, no name occurs
// twice and the characters are limited to lowercase letters and underscore. It walks `kByName`
// instead of `kCommands` because the duplicate check needs sorted input.
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string_view name = kByName[i]->name;
    // Both bounds are inclusive: `add_ics`, with 7 bytes, and
    // `rotate_backup_passphrase_with_code`, with 34, are accepted. This is what makes the early
    // length test in `find_command` correct, since no entry can lie outside the range it searches.
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return false;
    // Comparing neighbours is enough because equal names are adjacent after the sort. The `i > 0`
    // test comes first so that the first entry never reads before the start of the array.
    if (i > 0 && kByName[i - 1]->name == name) return false;  // names are distinct
    for (char c : name) {
      // Digits, capitals, hyphens and spaces all fail, so `add_Photo` would be refused at its 'P'.
      // It also means a name can't contain a backtick or a pipe, either of which would upset the
      // Markdown row that `render_command_list` builds around it.
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
  }
  return true;
}
// Evaluated by the compiler, so a bad name costs a failed build and nothing at run time. The
// message spells the bounds out as numbers and has to be edited by hand if `kMinNameLength` or
// `kMaxNameLength` changes.
static_assert(table_is_sound(), "command names are distinct snake_case words of 7 to 34 bytes");

// Builds one table cell: the keys of the entry's arguments that have the given kind, in the order
// the entry lists them. `render_command_list` calls it twice for a row, once for `ArgKind::Json`
// and once for `ArgKind::Shell`, so arguments that are mixed together in the entry are split
// between two columns.
std::string keys_text(const CommandSpec& entry, ArgKind kind) {
  std::string text;
  for (const ArgSpec& arg : entry.args.view()) {
    if (arg.kind != kind) continue;
    // Tests the text built so far and not the argument's position, because arguments of the other
    // kind are skipped. If the first argument were skipped, a test on position would start the
    // cell with a stray comma.
    if (!text.empty()) text += ", ";
    // The argument is recognised by its key alone, and `kApp` is printed as the bare word app
    // where other keys appear in backticks. The key is turned into a `std::string` first because a
    // string view can't be joined with `+` here.
    text += arg.key == kApp.key ? std::string("app") : "`" + std::string(arg.key) + "`";
    if (arg.optional) text += " (optional)";
  }
  // An entry with no argument of this kind gets a word instead of a blank cell, so a reader can
  // tell that nothing is expected.
  return text.empty() ? "none" : text;
}

}  // namespace command_table_detail

// The span views the static array, so it stays valid for the whole run and nothing is copied. Its
// order is the written one, grouped by subject, and not the order of `kByName`; don't run a binary
// search on it.
std::span<const CommandSpec> command_table() { return command_table_detail::kCommands; }

// Returns the entry whose name matches exactly, bytes and case included, or nullptr. The name
// matched is the quoted one in the table, which can differ from the handler's:
// `unlock_backup_with_code` finds the entry served by `unlock_with_code`. The pointer leads into
// `kCommands`, so the caller neither owns nor frees it.
const CommandSpec* find_command(std::string_view name) {
  using namespace command_table_detail;
  // Turns away impossible lengths, the empty name among them, before any search. No match is lost
  // by this, because `table_is_sound` has shown that every entry's length is within these bounds.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  // Compares an entry's name with the bare text, so no temporary `CommandSpec` is needed for the
  // search. It finds the first entry that doesn't sort before `name`, which need not be a match.
  const auto it = std::lower_bound(
      kByName.begin(), kByName.end(), name,
      [](const CommandSpec* entry, std::string_view n) { return shorter(entry->name, n); });
  // The end test must come before the dereference, since a name that sorts after the last entry
  // yields `end()`. The equality test then rejects near misses: `get_nodes` has 9 bytes and lands
  // on `move_node`, the next name of that size, so the result is nullptr.
  return it != kByName.end() && (*it)->name == name ? *it : nullptr;
}

// Makes the answer to give when a command's work did not run to completion, so the caller still
// receives something in the shape that command promises. It looks only at the error form and the
// fallback text, not at the pool. The flag is false for the two error forms and true otherwise:
// `check_notebook_health` yields false with a plain message, while `forget_all_backup_keys` yields
// true with `kNoKeysForgotten`.
Answer blocking_fallback(const CommandSpec& entry) {
  // There is no default case, which lets a compiler warn when `ErrorForm` gains a value. A value
  // without a case of its own would fall through to the code below and be answered as a success.
  switch (entry.error) {
    case ErrorForm::BackupCommandError:
      // The step is `write` for every command of this form, including those that only list or
      // check, so the message is the part that tells what happened.
      return {false, write_failure(BackupCommandError{BackupErrorStep::write,
                                                      "the backup task did not run to completion",
                                                      std::nullopt})};
    case ErrorForm::Text:
      return {false, records::write_failure("the task did not run to completion")};
    // Leaves the switch instead of returning an error, because these commands have no error value
    // that a caller could expect.
    case ErrorForm::None:
      break;
  }
  // The entry's own answer, or null (cancel_backup_encryption) when it has none.
  if (entry.fallback_answer.empty()) return {true, records::write_reply()};
  // The text is sent exactly as the table holds it, with no further encoding. A new fallback must
  // therefore already be complete JSON with the same fields as the command's normal reply, as
  // `kNoKeysForgotten` is written.
  return {true, std::string(entry.fallback_answer)};
}

// Renders the whole table as Markdown, one row for each entry in the order of `kCommands`. The
// output depends only on the table and the words for its enum values, so it changes only when one
// of those does.
std::string render_command_list() {
  using namespace command_table_detail;
  // The heading, the separator line and the row built in the loop have six cells each. A new
  // column has to be added to all three, or the cells no longer line up.
  std::string out =
      "| Command | From the call | From the shell | Work runs on | Error value | Ready |\n"
      "|---|---|---|---|---|---|\n";
  for (const CommandSpec& entry : kCommands) {
    // The string views are converted to `std::string` so that `+` can join them. The parentheses
    // around the last choice are needed because `+` binds tighter than `?:`; without them the
    // whole joined text would be taken as the condition.
    out += "| `" + std::string(entry.name) + "` | " + keys_text(entry, ArgKind::Json) + " | " +
           keys_text(entry, ArgKind::Shell) + " | " + std::string(word_of(entry.pool)) + " | " +
           std::string(word_of(entry.error)) + " | " + (entry.available ? "yes" : "not yet") +
           " |\n";
  }
  return out;
}

}  // namespace qm::desktop
