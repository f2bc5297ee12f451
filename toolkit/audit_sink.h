// The audit trail's files: one UTF-8 file a UTC day, "audit-YYYY-MM-DD.log"
// in the `logs` folder of the application data folder. `install` prunes day
// files older than 30 days, opens today's file and installs the process-wide
// logger writing to it; when no file can be used, the logger writes the same
// lines to standard error (with colour unless NO_COLOR is set).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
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

// What the trail `install` installed has yet to say, said as the program
// ends: the count of lines lost in a stall that is not over (see
// RollingAuditWriter). The program ends without running destructors, so
// its exit calls this; nothing happens without a day file's writer.
void say_unsaid_losses();

// Opens `logs/audit-<date_text>.log` for appending (created when missing,
// never truncated; open for reading too), readable by its owner only;
// nothing on any error.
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

// What became of one line's write to a day file: the bytes that reached the
// file, and, for a line whose first write took only part of it, the offset
// the line began at when the file knows it.
struct LineWrite {
  std::size_t written = 0;
  std::optional<off_t> start;
};

// Writes `line` at the end of the append-only file `fd`, retrying an
// interrupted write, stopping at the first other error or at a write that
// takes nothing.
LineWrite append_line(int fd, std::string_view line);

// After a line was written only in part (the disk filled), cuts the file
// back to where the line began, so that no torn line stays for a reader
// to misread. Answers false when that could not be done (the file moved on
// meanwhile, or the cut failed): the next line must then begin on a line of
// its own.
bool cut_torn_line(int fd, const LineWrite& partial);

// How long a line waits for the day file's lock while the program holding
// it changes nothing in the file. A line takes microseconds; a live program
// descheduled inside its line on a busy machine is back within this bound,
// and one still silent past it is taken to be stopped (a debugger, a frozen
// session).
inline constexpr std::chrono::milliseconds kLockWait{500};

// The logger's writer: appends each line to the file of the current UTC day,
// switching files at the first write after midnight. Its mutex is the
// innermost lock of the program.
//
// A line is whole in the file or not there: a write cut short by a full
// disk is taken back, or, when it cannot be, the next line starts after a
// line feed of its own. Lines that did not reach a file are counted.
// Another program may write the same day file (two instances of the
// program on one day): each line's write and its cut-back hold the file's
// advisory lock (flock), so that the programs' lines go in turns, no line
// lands after a piece the other has yet to take back, and the next line of
// either ends a piece that the other left. A line is never written without
// the lock, on a file system that keeps such locks.
//
// The lock is waited for while its holder keeps changing the file, and for
// `lock_wait` past its last change. A holder silent that long is taken to
// be stopped: the line is counted lost, and so is every later line that
// finds the lock taken and the file unchanged, without waiting again, so
// that a stopped program costs this one a single wait. The first loss of
// such a stall and the count it lost, once the lock is taken again (or the
// day's file changes), are said on standard error (never in the trail: this
// is its writer); a count not said yet when the program ends is said then
// (`say_unsaid_losses`). The wait sleeps, and holds the writer's mutex: the
// other threads' lines wait behind it, so the program's lines keep their
// order.
class RollingAuditWriter final : public log::Writer {
 public:
  RollingAuditWriter(std::filesystem::path logs, AuditFileState state, const Clock& clock,
                     std::chrono::milliseconds lock_wait = kLockWait);
  void write(std::string_view line) override { write_rolling(line); }
  // Always answers the whole length: a lost line is never reported to the
  // logger, only counted.
  std::size_t write_rolling(std::string_view line);
  // The lines lost so far: dropped on a day without a file, not written
  // whole, or given up while another program kept the day file's lock.
  std::uint64_t lost_lines();
  // Says on standard error the count of lines lost in a stall not over
  // yet, unless said already, and counts on from 0: for the end of the
  // program, which would otherwise never say it.
  void say_unsaid_losses();

  // What a look at the day file sees of other programs' writes: any write
  // or cut-back changes one of these. The change time is not among them:
  // a change of mode or owner moves it too, and every program's start
  // changes the day file's mode, which says nothing of a holder's line.
  struct FileMark {
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  // The waits for the day file's lock so far: those that found it taken,
  // those that gave up on a holder taken to be stopped, and how often a
  // wait saw the holder change the file and counted its bound again.
  struct LockWaits {
    std::uint64_t waited = 0;
    std::uint64_t given_up = 0;
    std::uint64_t holder_changes = 0;
  };
  LockWaits lock_waits();
  // What a line's wait for the day file's lock came to: the lock, a holder
  // taken to be stopped, or a file system that keeps no such locks.
  enum class Lock { taken, busy, unsupported };

 private:
  bool write_line(std::string_view line);
  Lock lock_for_line(int fd);
  void begin_stall(const FileMark& mark);
  void end_stall();
  void say_lost(std::uint64_t lost);

  const std::filesystem::path logs_;
  const Clock& clock_;
  const std::chrono::milliseconds lock_wait_;
  std::mutex mu_;
  AuditFileState state_;
  std::uint64_t lost_ = 0;  // guarded by mu_
  LockWaits waits_;         // guarded by mu_
  // Set while the day file's lock is taken to be held by a stopped program:
  // the file as it was when the last wait gave up, and the lines lost since
  // the stall began (or since its count was said at the program's end).
  // Guarded by mu_.
  struct Stall {
    FileMark mark;
    std::uint64_t lost = 0;
  };
  std::optional<Stall> stall_;
};

}  // namespace qm::audit_sink
