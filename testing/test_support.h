// Test support shared by every module's tests: temporary folders, a clock
// the test moves by hand, and a capture of the events the logger writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "toolkit/log.h"

namespace qm::testing {

// Sets (or, given nothing, clears) an environment variable for the life of
// the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A clock that stands still until the test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point utc = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now_utc() const override;
  std::chrono::steady_clock::time_point now_monotonic() const override;
  void set_utc(std::chrono::system_clock::time_point t);
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point utc_;
  std::chrono::steady_clock::time_point mono_;
};

// UTC time point from a civil date and time.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0,
                                          int ss = 0, std::chrono::microseconds us = {});

// Replaces the process-wide logger for the life of the object with one that
// keeps every line in memory; restores the previous logger afterwards.
class LogCapture {
 public:
  explicit LogCapture(const Clock& clock = system_clock());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines whose target is `target`.
  std::vector<std::string> lines_for(std::string_view target) const;
  // The lines containing `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const;
  void clear();

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  std::shared_ptr<log::Logger> previous_;
};

// An audit line as "op fields": its op, then its fields without their
// surrounding quotes; the op alone when the line has no fields.
std::string audit_event(std::string_view line);

// The events of one audit area written while `log` listened, as "LEVEL op
// fields": those on `target` ("INFO") before those on its failure target,
// `target` + "_failed" ("WARN").
std::vector<std::string> leveled_events(const LogCapture& log, std::string_view target);

// The text of a file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// Writes `head`, then extends the file to `size` bytes with a hole (the rest
// reads as NUL bytes): files of the size limits, which cost no disk.
void write_sized_file(const std::filesystem::path& path, std::string_view head, off_t size);

// A Unix socket listening at `path`, for tests of what cannot be opened as a
// file; an empty descriptor when it could not be made.
UniqueFd listening_unix_socket(const std::filesystem::path& path);

// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// What a program started by run_program did.
struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally or could not start
  std::string out;  // what it wrote on standard output
};

// Runs `argv` (no shell; the program found on PATH) with this process's
// environment and waits for it; its standard error passes through to the
// test's.
ProgramRun run_program(const std::vector<std::string>& argv);

// The root of the source tree this build was configured from, wherever the
// test runs.
std::string source_dir();

}  // namespace qm::testing
