// The sqlite3 command-line shell on a notebook's database file, as a user at
// a terminal would run it, beside (or instead of) the program that has the
// notebook open: to craft rows the program never writes and to read back
// what it wrote.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process/program.h"

namespace qm::testing {

// Runs `sql` in `sqlite3` on the file at `db_path` (waiting up to 5 s for a
// lock the program holds) and answers its output lines, columns separated by
// "|". A statement the shell refuses throws with its message, which stops
// the test there.
inline std::vector<std::string> sqlite3_shell(const std::filesystem::path& db_path,
                                              std::string_view sql) {
  ChildProcess shell({"sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", db_path.string()}, {});
  shell.write_line(std::string(sql));
  const int status = shell.wait();
  if (status != 0) {
    throw std::runtime_error("sqlite3 failed (" + std::to_string(status) +
                             "): " + shell.stderr_text() + "\n in: " + std::string(sql));
  }
  std::vector<std::string> lines;
  while (auto line = shell.read_line()) lines.push_back(std::move(*line));
  return lines;
}

// Everything `sql` reads, its lines joined by "\n".
inline std::string sqlite3_text(const std::filesystem::path& db_path, std::string_view sql) {
  std::string out;
  for (const std::string& line : sqlite3_shell(db_path, sql)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// `text` as an SQL string literal, its quotes doubled.
inline std::string sql_text(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// The one line `sql` reads; "" when it reads none.
inline std::string sqlite3_value(const std::filesystem::path& db_path, std::string_view sql) {
  const std::vector<std::string> lines = sqlite3_shell(db_path, sql);
  return lines.empty() ? std::string() : lines.front();
}

// The reply form of a stored node row (`NodeRow`), as an SQL expression over
// table `nodes`: what a command that answers the row must write, built by
// SQLite rather than by the program's own writer.
inline constexpr std::string_view kNodeRowJson =
    "json_object('id', id, 'kind', kind, 'parent_id', parent_id, 'name', name, 'position', "
    "position, 'child_count', child_count, 'is_template', json(iif(is_template, 'true', "
    "'false')), 'is_archived', json(iif(is_archived, 'true', 'false')), 'settings', settings, "
    "'created_at', created_at, 'updated_at', updated_at)";

}  // namespace qm::testing
