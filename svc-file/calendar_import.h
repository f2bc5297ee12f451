// The first step of a calendar import: the user's file opened, refused
// unless it is plausibly a calendar, and read whole. The open never waits (a
// FIFO or device is refused at once) and anything but a regular file is
// refused before a byte is read; a file that is not a calendar is refused
// after one small read, however large it is. What the bytes say is read by
// ics::read_calendar (calendar/ics.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// Why a file was refused, one reason per failure, in the order the steps
// meet them.
enum class IcsReadError {
  SymlinkRejected,  // the opened entry is a link itself
  NotFound,         // no such file
  NotRegularFile,   // a folder, FIFO, socket or device
  EmptyFile,        // 0 bytes
  FileTooLarge,     // more than kMaxIcsBytes, also when it grew while read
  NotACalendar,     // it does not begin with BEGIN:VCALENDAR (below)
  Io,               // any other failure to open, inspect, position or read
};

// The reason word the import reports, e.g. "file_too_large".
std::string_view ics_read_error_word(IcsReadError error);

namespace calendar_import {

inline constexpr std::uint64_t kMaxIcsBytes = 5'242'880;  // 5 MiB, inclusive
inline constexpr std::size_t kSniffBytes = 4'096;

// The whole file, byte-order mark included. The file must begin, after an
// optional UTF-8 byte-order mark and ASCII white space within its first
// kSniffBytes bytes, with "BEGIN:VCALENDAR" in any ASCII case.
std::expected<std::string, IcsReadError> read_ics_file(const std::filesystem::path& path);

// The check on the first bytes alone.
bool starts_like_calendar(std::string_view head);

}  // namespace calendar_import
}  // namespace qm
