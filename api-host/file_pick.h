// The one flow of the pick commands (a picture, a table, a calendar): the
// open dialog with the family's filter; a cancelled dialog answers nothing;
// a picked path is admitted as the user's own choice, imported as a dropped
// path would be, and the pick audited with what names the import. Both
// events go on the family's mutation target:
//
//   file_dialog_cancelled  kind=<kind> source=file_dialog
//   file_dialog_picked     kind=<kind> source=file_dialog correlator=<...>
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api-host/drop_allow_list.h"
#include "api-host/shell_parts.h"
#include "toolkit/audit_emit.h"

namespace qm::file_pick {

// How one family's picks are audited.
struct PickAudit {
  std::string_view target;  // the family's mutation target
  std::string_view kind;    // "picture", "table", "calendar"
};

// `import(path)` answers std::expected<Dto, std::string>; `correlator(dto)`
// names the import in the audit (its canvas id, its blob's hash prefix).
template <
    class Import, class Correlator,
    class Dto = typename std::invoke_result_t<Import&, const std::filesystem::path&>::value_type>
std::expected<std::optional<Dto>, std::string> pick_and_import(FilePicker& picker,
                                                               const FileFilter& filter,
                                                               DropEventAllowList& drops,
                                                               PickAudit audit, Import&& import,
                                                               Correlator&& correlator) {
  const std::optional<PickedItem> picked = picker.pick_file(filter);
  if (!picked) {
    audit_emit::emit_success(audit.target, "file_dialog_cancelled",
                             {{"kind", audit.kind}, {"source", "file_dialog"}});
    return std::optional<Dto>();
  }
  const std::filesystem::path* path = picked->path();
  if (!path) return std::unexpected(std::string("invalid picked path"));
  // The picked path goes on as the bytes the dialog gave: no text step.
  drop_allow_list::admit_picked_path(drops, *path);
  auto imported = import(*path);
  if (!imported) return std::unexpected(std::move(imported.error()));
  audit_emit::emit_success(
      audit.target, "file_dialog_picked",
      {{"kind", audit.kind}, {"source", "file_dialog"}, {"correlator", correlator(*imported)}});
  return std::optional<Dto>(std::move(*imported));
}

}  // namespace qm::file_pick
