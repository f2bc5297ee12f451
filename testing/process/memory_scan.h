// Where a running child process still holds a text in its memory: every
// readable mapping of /proc/<pid>/maps read through /proc/<pid>/mem. The
// reader needs the right to trace the child (its parent under Yama's
// default, or root; a child that made itself not dumpable, as the programs
// do, only root). The sanitizers' shadow and other reservations of a
// gigabyte or more are left out: they are mapped on demand and would read as
// terabytes of zeros.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

// Which of `needles` the child's memory holds, each with the first mapping
// (its line of /proc/<pid>/maps) it was found in, as "<needle> in <line>";
// none when the memory cannot be read at all (see `memory_readable`). The
// memory is read once for all of them.
inline std::vector<std::string> memory_holding(pid_t pid, const std::vector<std::string>& needles) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::size_t overlap = 0;  // so that no match is cut in two between chunks
  for (const std::string& needle : needles) overlap = std::max(overlap, needle.size());
  std::vector<std::string> found;
  std::vector<bool> seen(needles.size(), false);
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return found;
  std::ifstream maps(proc + "/maps");
  std::string buffer;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const auto dash = range.find('-');
    if (perms.empty() || perms[0] != 'r' || dash == std::string::npos) continue;
    if (line.find("[vvar") != std::string::npos) continue;
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin >= kLargest) continue;
    for (std::uint64_t at = begin; at < end;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
      buffer.resize(want);
      const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      buffer.resize(static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        if (!seen[i] && buffer.find(needles[i]) != std::string::npos) {
          seen[i] = true;
          found.push_back(needles[i] + " in " + line);
        }
      }
      if (static_cast<std::size_t>(got) <= overlap || at + static_cast<std::uint64_t>(got) >= end)
        break;
      at += static_cast<std::uint64_t>(got) - overlap;
    }
  }
  ::close(mem);
  return found;
}

// Whether this process may read the child's memory at all.
inline bool memory_readable(pid_t pid) {
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  ::close(mem);
  return true;
}

}  // namespace qm::testing
