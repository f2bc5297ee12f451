// Where a running child process still holds a text in its memory: every
// page of its mappings that is in memory or in swap, read through
// /proc/<pid>/mem whatever its protection (a reader allowed to trace the
// child reads pages the child itself may not, as a debugger or a core dump
// does). The reader needs the right to trace the child (its parent under
// Yama's default, or root; a child that made itself not dumpable, as the
// programs do, only root). /proc/<pid>/pagemap says which pages those are: a
// page the child never touched holds nothing of its own, and skipping such
// pages is what lets the scan pass over the sanitizers' terabyte
// reservations and the unread parts of its libraries (a sanitizer build's
// program maps some 800 MiB it holds none of beside its 70 MiB in memory);
// so is the sanitizers' shadow, a reservation that holds only the shadow's
// own bytes and is marked not to be dumped.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

// Which mappings a scan reads.
enum class MemoryRegions {
  all,     // every one
  dumped,  // those a core dump keeps: not marked MADV_DONTDUMP ("dd")
};

namespace memory_scan_detail {

struct Mapping {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string line;        // as /proc/<pid>/maps writes it
  bool in_memory = false;  // some page resident or swapped out
  bool dont_dump = false;  // "dd" among its VmFlags
};

inline std::uint64_t kib_of(const std::string& line) {
  std::istringstream fields(line.substr(line.find(':') + 1));
  std::uint64_t kib = 0;
  fields >> kib;
  return kib;
}

// The mappings of `pid` as /proc/<pid>/smaps lists them.
inline std::vector<Mapping> mappings_of(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    const auto dash = line.find('-');
    // A mapping's line starts with its range; its fields with "Name:".
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        (colon == std::string::npos || colon > space)) {
      Mapping mapping;
      mapping.begin = std::stoull(line.substr(0, dash), nullptr, 16);
      mapping.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      mapping.line = line;
      out.push_back(std::move(mapping));
    } else if (!out.empty() && (line.starts_with("Rss:") || line.starts_with("Swap:"))) {
      out.back().in_memory = out.back().in_memory || kib_of(line) > 0;
    } else if (!out.empty() && line.starts_with("VmFlags:")) {
      out.back().dont_dump = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  return out;
}

// Whether a scan of `which` reads `mapping`.
inline bool scanned(const Mapping& mapping, MemoryRegions which) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
  if (!mapping.in_memory || mapping.line.find("[vvar") != std::string::npos ||
      mapping.line.find("[vsyscall]") != std::string::npos) {
    return false;
  }
  if (mapping.dont_dump)
    return which == MemoryRegions::all && mapping.end - mapping.begin < kLargest;
  return true;
}

// The runs of pages of [begin, end) that are in memory or in swap, as
// /proc/<pid>/pagemap (`pagemap`, open) tells: bit 63 of a page's entry
// says present, bit 62 swapped. Read without privileges the entries keep
// those bits (only the frame numbers read as zero). When the map cannot be
// read the whole range is one run, as if every page were in memory.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> held_runs(int pagemap,
                                                                      std::uint64_t begin,
                                                                      std::uint64_t end) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kHeld = (std::uint64_t{1} << 63) | (std::uint64_t{1} << 62);
  constexpr std::size_t kEntries = 4096;  // 16 MiB of the child's memory per read
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::vector<std::uint64_t> entries(kEntries);
  for (std::uint64_t page = begin; page < end;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kEntries, (end - page) / kPage));
    const ssize_t got = ::pread(pagemap, entries.data(), want * sizeof(std::uint64_t),
                                static_cast<off_t>(page / kPage * sizeof(std::uint64_t)));
    if (got <= 0 || got % sizeof(std::uint64_t) != 0) return {{begin, end}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
      const std::uint64_t at = page + i * kPage;
      if ((entries[i] & kHeld) == 0) continue;
      if (!runs.empty() && runs.back().second == at) {
        runs.back().second = at + kPage;
      } else {
        runs.emplace_back(at, at + kPage);
      }
    }
    page += static_cast<std::uint64_t>(got) / sizeof(std::uint64_t) * kPage;
  }
  return runs;
}

}  // namespace memory_scan_detail

// Which of `needles` the child's memory (the mappings `which` names, their
// pages in memory or in swap) holds, each with the first mapping (its line
// of /proc/<pid>/maps) it was found in, as "<needle> in <line>"; none when
// the memory cannot be read at all (see `memory_readable`). The memory is
// read once for all of them.
inline std::vector<std::string> memory_holding(pid_t pid, const std::vector<std::string>& needles,
                                               MemoryRegions which = MemoryRegions::all) {
  using namespace memory_scan_detail;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  constexpr std::uint64_t kPage = 4096;
  std::size_t overlap = 0;  // so that no match is cut in two between chunks
  for (const std::string& needle : needles) overlap = std::max(overlap, needle.size());
  std::vector<std::string> found;
  std::vector<bool> seen(needles.size(), false);
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return found;
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer;
  for (const Mapping& mapping : mappings_of(pid)) {
    if (!scanned(mapping, which)) continue;
    const auto runs =
        pagemap < 0
            ? std::vector<std::pair<std::uint64_t, std::uint64_t>>{{mapping.begin, mapping.end}}
            : held_runs(pagemap, mapping.begin, mapping.end);
    for (const auto& [run_begin, run_end] : runs) {
      for (std::uint64_t at = run_begin; at < run_end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, run_end - at));
        buffer.resize(want);
        const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
        if (got <= 0) {
          at = (at / kPage + 1) * kPage;  // a page that cannot be read: the next one may
          continue;
        }
        buffer.resize(static_cast<std::size_t>(got));
        for (std::size_t i = 0; i < needles.size(); ++i) {
          // memmem skips ahead by a needle's length where std::string::find
          // stops at every byte equal to its first: the scan reads tens of
          // megabytes of a sanitizer build's memory, once per needle.
          if (!seen[i] && ::memmem(buffer.data(), buffer.size(), needles[i].data(),
                                   needles[i].size()) != nullptr) {
            seen[i] = true;
            found.push_back(needles[i] + " in " + mapping.line);
          }
        }
        if (at + static_cast<std::uint64_t>(got) >= run_end) break;
        at +=
            static_cast<std::uint64_t>(got) - std::min(overlap, static_cast<std::size_t>(got) - 1);
      }
    }
  }
  if (pagemap >= 0) ::close(pagemap);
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
