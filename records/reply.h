// Writing what a command answers.
//
// A successful command answers the compact JSON text of its result
// (write_reply; a command without a result answers null). A failed command
// answers one JSON value: its message as a JSON string, or, for the backup
// family, the record of its structured failure
// (api-host/backup/backup_command_error.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "records/record.h"

namespace qm::records {

// The reply body of a result.
template <Writable T>
std::string write_reply(const T& result) {
  return to_text(result, Layout::compact);
}

// A result that is already its reply body: compact JSON text, written as it
// stands. For a long reply built in one pass from where its values lie
// (database rows), rather than copied into records and written from them.
struct RawJson {
  std::string text;
};

// The reply body of a result that already is one.
inline std::string write_reply(RawJson&& result) { return std::move(result.text); }

// The reply body of a command that returns nothing.
inline std::string write_reply() { return "null"; }

// The failure body of a command: its message as a JSON string.
std::string write_failure(std::string_view message);

}  // namespace qm::records
