#include "toolkit/audit_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/text.h"

namespace qm::audit_sink {
namespace audit_sink_detail {

constexpr std::string_view kPrefix = "audit-";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kDayFileNameLength = 20;

// The fallback writer. Each line is one write(2) on the descriptor, under
// this writer's own mutex and no other lock (stdio would add its own).
class StderrWriter final : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    (void)write_all(STDERR_FILENO, line);  // a lost line is not reported
  }

 private:
  std::mutex mu_;
};

bool color_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return !(no_color && *no_color);
}

void install_stderr(const Clock& clock) {
  log::install(std::make_shared<log::Logger>(
      log::LoggerOptions{std::make_unique<StderrWriter>(), &clock, color_wanted()}));
}

// Deletes the day file `name` (an entry of the folder `dir_fd`) when it is
// dated before `cutoff`; any other entry stays.
void remove_if_older(int dir_fd, std::string_view name, std::string_view cutoff) {
  if (name.size() != kDayFileNameLength || !name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      !is_valid_utf8(name)) {
    return;
  }
  // Only the name is compared, byte by byte; the date is never parsed.
  const std::string_view date = name.substr(kPrefix.size(), 10);
  // A failed deletion is not reported; a folder of that name stays.
  if (date < cutoff) ::unlinkat(dir_fd, std::string(name).c_str(), 0);
}

// How long a line waits for the day file's lock before it is written
// without it: far longer than any line's write takes, far shorter than a
// person notices. Past it the holder is taken to be stopped (a debugger,
// a frozen session), and no command of ours waits on another program.
// It is asked for often: a program writing lines one after the other
// takes it again within microseconds of letting it go, and a waiter that
// looked rarely would find it free only by chance.
constexpr std::chrono::milliseconds kLockWait{40};
constexpr std::chrono::microseconds kLockPoll{20};

// The day file's advisory lock (flock), held for one line's write and its
// cut-back: a second program of the user writing the same day file takes it
// too, so that none of its lines lands inside ours or after a piece of ours
// not yet taken back. It is asked for without blocking, again and again up
// to kLockWait; a file system that keeps no such locks leaves the line
// unguarded, as does a holder that keeps it past the wait (`busy`).
class DayFileLock {
 public:
  explicit DayFileLock(int fd) : fd_(fd) {
    const auto due = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= due) break;
      std::this_thread::sleep_for(kLockPoll);
    }
    busy_ = errno == EWOULDBLOCK;
  }
  DayFileLock(const DayFileLock&) = delete;
  DayFileLock& operator=(const DayFileLock&) = delete;
  ~DayFileLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }

  // Whether another program held the lock the whole wait.
  bool busy() const { return busy_; }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// Whether the file ends inside a line: a piece some writer could not take
// back (or one that never took the lock), which the next line must not be
// glued to.
bool ends_mid_line(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace audit_sink_detail

std::string date_text(std::chrono::system_clock::time_point when) {
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<UniqueFd> open_day_file(const std::filesystem::path& logs,
                                      std::string_view date_text) {
  using namespace audit_sink_detail;
  const auto path = logs / (std::string(kPrefix) + std::string(date_text) + std::string(kSuffix));
  // The trail names the user's notebooks and pages: the owner's alone. A
  // day file an older build made 0644 is tightened when it is opened.
  // Read too: a writer looks at the file's last byte (audit_sink_detail).
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

void prune_old_day_files(const std::filesystem::path& logs,
                         std::chrono::system_clock::time_point today, const ReadEntry& read_entry) {
  using namespace audit_sink_detail;
  const std::string cutoff = date_text(today - std::chrono::days(kRetentionDays));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(logs.c_str()), &::closedir);
  if (!dir) return;
  int unreadable_in_a_row = 0;
  while (unreadable_in_a_row < kMaxUnreadableEntriesInARow) {
    errno = 0;
    const dirent* entry = read_entry(dir.get());
    if (!entry && errno == 0) return;  // the end
    if (!entry) {
      ++unreadable_in_a_row;  // skipped: one odd entry must not keep every older file
      continue;
    }
    unreadable_in_a_row = 0;
    remove_if_older(dirfd(dir.get()), entry->d_name, cutoff);
  }
}

std::optional<std::filesystem::path> install(const std::optional<std::filesystem::path>& base,
                                             const Clock& clock) {
  using namespace audit_sink_detail;
  if (!base) {
    install_stderr(clock);
    return std::nullopt;
  }
  const auto logs = *base / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) {
    install_stderr(clock);
    return std::nullopt;
  }
  const auto now = clock.now_utc();
  prune_old_day_files(logs, now);
  const std::string today = date_text(now);
  auto file = open_day_file(logs, today);
  if (!file) {
    install_stderr(clock);
    return std::nullopt;
  }
  auto writer =
      std::make_unique<RollingAuditWriter>(logs, AuditFileState{std::move(file), today}, clock);
  auto logger = std::make_shared<log::Logger>(log::LoggerOptions{std::move(writer), &clock, false});
  if (!log::install(std::move(logger))) return std::nullopt;
  return logs;
}

RollingAuditWriter::RollingAuditWriter(std::filesystem::path logs, AuditFileState state,
                                       const Clock& clock)
    : logs_(std::move(logs)), clock_(clock), state_(std::move(state)) {}

LineWrite append_line(int fd, std::string_view line) {
  LineWrite result;
  while (result.written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + result.written, line.size() - result.written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With O_APPEND the first write's bytes end where the file now ends.
    // Only a line that went in part is cut back, so only then is its start
    // asked for: a whole line costs no look at the offset.
    if (result.written == 0 && static_cast<std::size_t>(n) < line.size()) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= n) result.start = end - n;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

bool cut_torn_line(int fd, const LineWrite& partial) {
  if (!partial.start) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // Another writer's line after ours must not be cut away with it.
  if (st.st_size != *partial.start + static_cast<off_t>(partial.written)) return false;
  return ::ftruncate(fd, *partial.start) == 0;
}

std::size_t RollingAuditWriter::write_rolling(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::string today = date_text(clock_.now_utc());
  if (today != state_.date_text) {
    // The date is stored even when the open fails: no retry until the next day.
    state_.file = open_day_file(logs_, today);
    state_.date_text = today;
  }
  if (!write_line(line)) ++lost_;
  return line.size();
}

bool RollingAuditWriter::write_line(std::string_view line) {
  using namespace audit_sink_detail;
  if (!state_.file) return false;
  const int fd = state_.file->get();
  const DayFileLock lock(fd);
  if (lock.busy()) return write_unguarded(fd, line);
  if (ends_mid_line(fd) && append_line(fd, "\n").written != 1) return false;
  const LineWrite wrote = append_line(fd, line);
  if (wrote.written == line.size()) return true;
  // A piece that cannot be cut back is ended by the next line's writer.
  if (wrote.written > 0) (void)cut_torn_line(fd, wrote);
  return false;
}

// Without the lock, the line goes in one write(2) at the file's end
// (O_APPEND), as on a file system that keeps no locks: whole where the
// disk has room, never inside the holder's line. A piece the disk cut is
// taken back while nothing followed it (cut_torn_line); else the next
// line begins after a line feed of its own.
bool RollingAuditWriter::write_unguarded(int fd, std::string_view line) {
  using namespace audit_sink_detail;
  std::string whole = ends_mid_line(fd) ? "\n" : "";
  whole.append(line);
  ssize_t n;
  do {
    n = ::write(fd, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  const bool written = n == static_cast<ssize_t>(whole.size());
  if (!written && n > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= n) (void)cut_torn_line(fd, LineWrite{static_cast<std::size_t>(n), end - n});
  }
  tell_unguarded(written);
  return written;
}

// Says once to standard error (never to the trail: this is its writer)
// that lines went in without the day file's lock, or were lost waiting.
void RollingAuditWriter::tell_unguarded(bool written) {
  std::uint64_t& count = written ? unguarded_ : lost_unguarded_;
  if (count++ > 0) return;
  const std::string_view note = written
                                    ? "audit trail: another program kept the day file's lock; "
                                      "a line was written without it\n"
                                    : "audit trail: another program kept the day file's lock and "
                                      "the disk had no room; a line was lost\n";
  (void)write_all(STDERR_FILENO, note);
}

std::uint64_t RollingAuditWriter::unguarded_lines() {
  std::lock_guard lock(mu_);
  return unguarded_;
}

std::uint64_t RollingAuditWriter::lost_lines() {
  std::lock_guard lock(mu_);
  return lost_;
}

}  // namespace qm::audit_sink
