// The options of the page's `__shell.open_dialog` and `__shell.save_dialog`
// calls, read into the dialog the shell shows.
//
// The options are one JSON object (or null: every default), every key
// optional and null taken as absent: "title" (text), "defaultPath" (text: a
// start folder, or for a save dialog a suggested file path; an absolute path
// or its file: URI, platform/path_text.h), "directory" (true: choose a folder; open
// dialogs only) and "filters" (a list of {"name": text, "extensions": [text]}
// objects). A fault is answered with one text naming the first faulty option
// in that order, whatever the order of the keys:
//
//   "dialog options must be a JSON object"      raw bytes, or not an object
//   "\"title\" must be a string"                (likewise "defaultPath")
//   "\"directory\" must be a boolean"
//   "a save dialog cannot choose a folder"      "directory" true, save dialog
//   "\"filters\" must be a list"
//   "a filter is {\"name\": string, \"extensions\": [string]}"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/shell.h"
#include "records/arguments.h"

namespace qm::desktop {

// The dialog that `body` asks for: an open dialog, or a save dialog when `save`.
std::expected<DialogRequest, std::string> read_dialog_options(const records::CallBody& body,
                                                              bool save);

// A glob that matches `extension` after a dot in any letter case, as a
// filter of the dialog lists it: "csv" -> "*.[cC][sS][vV]".
std::string case_blind_pattern(std::string_view extension);

}  // namespace qm::desktop
