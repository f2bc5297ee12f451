// The audit trail's files: one UTF-8 file a UTC day, "audit-YYYY-MM-DD.log"
// in the `logs` folder of the application data folder. `install` prunes day
// files older than 30 days, opens today's file and installs the process-wide
// logger writing to it; when no file can be used, the logger writes the same
// lines to standard error (with colour unless NO_COLOR is set).
#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fs.h"
#include "toolkit/log.h"

namespace qm::audit_sink {

inline constexpr int kRetentionDays = 30;

// Installs the logger. Answers the logs folder when the file logger was
// installed, nothing when it fell back to standard error or a logger was
// already installed.
std::optional<std::filesystem::path> install(const std::optional<std::filesystem::path>& base,
                                             const Clock& clock = system_clock());

// Opens `logs/audit-<date_text>.log` for appending (created when missing,
// never truncated), readable by its owner only; nothing on any error.
std::optional<UniqueFd> open_day_file(const std::filesystem::path& logs,
                                      std::string_view date_text);

// "YYYY-MM-DD" of the UTC day of `when`.
std::string date_text(std::chrono::system_clock::time_point when);

// Reads the next entry of an open folder, as readdir(3) does: the entry, or
// null at the end (errno untouched) or for an entry that could not be read
// (errno set).
using ReadEntry = std::function<const dirent*(DIR*)>;

// An entry that cannot be read is skipped; after this many in a row the
// listing is taken to be broken and the pruning ends.
inline constexpr int kMaxUnreadableEntriesInARow = 16;

// Deletes the day files of `logs` dated before `today` minus 30 days. A
// folder that cannot be listed is left alone; an entry that cannot be read
// is skipped, and the pruning goes on with the next. `read_entry` is
// readdir(3) but in tests.
void prune_old_day_files(const std::filesystem::path& logs,
                         std::chrono::system_clock::time_point today,
                         const ReadEntry& read_entry = ::readdir);

// The open day file and the date text it was opened for.
struct AuditFileState {
  std::optional<UniqueFd> file;
  std::string date_text;
};

// The logger's writer: appends each line to the file of the current UTC day,
// switching files at the first write after midnight. Its mutex is the
// innermost lock of the program.
class RollingAuditWriter final : public log::Writer {
 public:
  RollingAuditWriter(std::filesystem::path logs, AuditFileState state, const Clock& clock);
  void write(std::string_view line) override { write_rolling(line); }
  // Always answers the whole length: a lost line is never reported.
  std::size_t write_rolling(std::string_view line);

 private:
  const std::filesystem::path logs_;
  const Clock& clock_;
  std::mutex mu_;
  AuditFileState state_;
};

}  // namespace qm::audit_sink
