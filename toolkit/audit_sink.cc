#include "toolkit/audit_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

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

// The day file's writer `install` installed, for the program's exit to
// reach; none before, or when the trail went to standard error.
std::shared_ptr<RollingAuditWriter>& installed_writer() {
  static std::shared_ptr<RollingAuditWriter> writer;
  return writer;
}

// The logger's writer when it is the installed one: the writer is shared
// with installed_writer().
class SharedWriter final : public log::Writer {
 public:
  explicit SharedWriter(std::shared_ptr<RollingAuditWriter> writer) : writer_(std::move(writer)) {}
  void write(std::string_view line) override { writer_->write_rolling(line); }

 private:
  std::shared_ptr<RollingAuditWriter> writer_;
};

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

// The wait for the day file's lock looks again after a sleep that doubles
// from the first to the longest: a line's holder is seen to let go within
// microseconds, and a long wait costs a look every few milliseconds. A
// change in the file starts the doubling again.
constexpr std::chrono::microseconds kFirstLook{50};
constexpr std::chrono::microseconds kLongestSleep{2000};
// A wait gives up only after this many looks saw the file unchanged as
// well as after its time: a waiter descheduled past the bound has looked
// too seldom to know that the holder did nothing meanwhile.
constexpr int kLooksBeforeGivingUp = 16;

using FileMark = RollingAuditWriter::FileMark;
using Lock = RollingAuditWriter::Lock;

// The file's size and modification time; a file that cannot be looked at
// shows nothing.
FileMark mark_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// One ask for the day file's advisory lock, without blocking.
Lock try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Lock::busy : Lock::unsupported;
  }
}

// What a wait for the lock came to, and how often it saw the holder change
// the file meanwhile.
struct Waited {
  Lock got = Lock::taken;
  std::uint64_t holder_changes = 0;
};

// Asks for the lock until it is taken, or until the file has not changed
// for `bound` (and kLooksBeforeGivingUp looks): its holder is then taken to
// be stopped. The time counts from the holder's last change, never from the
// wait's start, so a holder at work is waited for however long it works.
// Called once a first ask found the lock taken.
Waited wait_for_lock(int fd, std::chrono::milliseconds bound) {
  using Steady = std::chrono::steady_clock;
  Waited waited{Lock::busy, 0};
  Lock& got = waited.got;
  FileMark mark = mark_of(fd);
  Steady::time_point last_change = Steady::now();
  auto sleep = kFirstLook;
  int still_looks = 0;
  while (got == Lock::busy) {
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, kLongestSleep);
    got = try_lock(fd);
    if (got != Lock::busy) break;
    const FileMark now_mark = mark_of(fd);
    const Steady::time_point now = Steady::now();
    if (now_mark != mark) {
      mark = now_mark;
      ++waited.holder_changes;
      last_change = now;
      sleep = kFirstLook;
      still_looks = 0;
    } else if (++still_looks >= kLooksBeforeGivingUp && now - last_change >= bound) {
      break;
    }
  }
  return waited;
}

// Lets the lock go at the end of the line it was taken for.
class HeldLock {
 public:
  HeldLock(int fd, bool held) : fd_(fd), held_(held) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
  bool held_;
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
      std::make_shared<RollingAuditWriter>(logs, AuditFileState{std::move(file), today}, clock);
  auto logger = std::make_shared<log::Logger>(
      log::LoggerOptions{std::make_unique<SharedWriter>(writer), &clock, false});
  if (!log::install(std::move(logger))) return std::nullopt;
  installed_writer() = std::move(writer);
  return logs;
}

void say_unsaid_losses() {
  if (const auto& writer = audit_sink_detail::installed_writer()) writer->say_unsaid_losses();
}

RollingAuditWriter::RollingAuditWriter(std::filesystem::path logs, AuditFileState state,
                                       const Clock& clock, std::chrono::milliseconds lock_wait)
    : logs_(std::move(logs)), clock_(clock), lock_wait_(lock_wait), state_(std::move(state)) {}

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
    // Another day's file has a lock of its own.
    if (stall_) end_stall();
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
  const Lock got = lock_for_line(fd);
  if (got == Lock::busy) {
    ++stall_->lost;
    return false;
  }
  // Without lock support the line goes as it would under the lock: no
  // other program can hold one either.
  const HeldLock held(fd, got == Lock::taken);
  if (ends_mid_line(fd) && append_line(fd, "\n").written != 1) return false;
  const LineWrite wrote = append_line(fd, line);
  if (wrote.written == line.size()) return true;
  // A piece that cannot be cut back is ended by the next line's writer.
  if (wrote.written > 0) (void)cut_torn_line(fd, wrote);
  return false;
}

// In a stall, a line whose one ask finds the lock taken and the file as the
// last wait left it is given up at once; a change in the file shows its
// holder at work again, and the line waits as any other.
RollingAuditWriter::Lock RollingAuditWriter::lock_for_line(int fd) {
  using namespace audit_sink_detail;
  if (stall_) {
    const Lock once = try_lock(fd);
    if (once != Lock::busy) {
      end_stall();
      return once;
    }
    if (mark_of(fd) == stall_->mark) return Lock::busy;
  }
  Lock got = try_lock(fd);
  if (got == Lock::busy) {
    const Waited waited = wait_for_lock(fd, lock_wait_);
    ++waits_.waited;
    waits_.holder_changes += waited.holder_changes;
    got = waited.got;
  }
  if (got == Lock::busy) {
    ++waits_.given_up;
    begin_stall(mark_of(fd));
  } else if (stall_) {
    end_stall();
  }
  return got;
}

void RollingAuditWriter::begin_stall(const FileMark& mark) {
  if (stall_) {
    stall_->mark = mark;
    return;
  }
  stall_ = Stall{mark, 0};
  (void)write_all(STDERR_FILENO,
                  "audit trail: another program keeps the day file's lock and has not written "
                  "for a while; lines are lost until it lets go\n");
}

void RollingAuditWriter::end_stall() {
  const std::uint64_t lost = stall_->lost;
  stall_.reset();
  say_lost(lost);
}

// A stall whose count was said at the program's end may have lost nothing
// since: then there is nothing to say.
void RollingAuditWriter::say_lost(std::uint64_t lost) {
  if (lost == 0) return;
  const std::string note = "audit trail: " + std::to_string(lost) +
                           (lost == 1 ? " line was" : " lines were") +
                           " lost while another program kept the day file's lock\n";
  (void)write_all(STDERR_FILENO, note);
}

void RollingAuditWriter::say_unsaid_losses() {
  std::lock_guard lock(mu_);
  if (!stall_) return;
  // The stall goes on: a later line still finds the holder stopped and is
  // given up at once, and counted from here.
  say_lost(std::exchange(stall_->lost, 0));
}

std::uint64_t RollingAuditWriter::lost_lines() {
  std::lock_guard lock(mu_);
  return lost_;
}

RollingAuditWriter::LockWaits RollingAuditWriter::lock_waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace qm::audit_sink
