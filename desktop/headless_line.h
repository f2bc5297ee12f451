// What one input line of the headless shell asks for (headless_shell.h lists
// the line forms), read without acting on it: a call to make, a drop, a close
// request, a dialog or opener answer to hand on, or the error text the shell writes
// back for a line it cannot use. Reading starts nothing and touches nothing,
// so any line can be handed in.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/shell.h"
#include "records/arguments.h"

namespace qm::desktop {

// A line of white space only: nothing to do, nothing to answer.
struct BlankLine {};

// {"id": X, "cmd": "name", "args" | "bytes": ...}
struct CallLine {
  std::string id_json;  // the id's compact JSON text, written back with the answer
  std::string command;
  records::CallBody body;
};

// {"event": "drop", "paths": [...]}
struct DropLine {
  DropEvent drop;
  std::string told_line;  // the line that tells what a page would be told
};

// {"event": "close"}
struct CloseLine {};

// {"event": "dialog", "answer": "/path" | null}
struct DialogAnswerLine {
  std::optional<PickedItem> item;  // none: the dialog was cancelled
};

// {"event": "opener", "answer": "ok" | "fail"}
struct OpenerAnswerLine {
  bool fails = false;  // the next link opening fails
};

// {"event": "test_release"}, read only when test hooks are present.
struct TestReleaseLine {};

using HeadlessLine = std::variant<BlankLine, CallLine, DropLine, CloseLine, DialogAnswerLine,
                                  OpenerAnswerLine, TestReleaseLine>;

// What `line` asks for, or the error text to answer it with (e.g. "expected a
// JSON object"). `test_release` says whether the test hooks' release event is
// known; without it that event is an unknown one.
std::expected<HeadlessLine, std::string> read_headless_line(std::string_view line,
                                                            bool test_release);

}  // namespace qm::desktop
