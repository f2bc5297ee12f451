// The memory scan proves itself on a child of its own: a text the child
// wrote is found wherever it lies (the heap, across the boundary of two
// pages, one touched page of a large mapping it otherwise never touched,
// memory marked not to be dumped), and only under the regions asked for;
// a text it never held is not. The child makes its texts after the fork, so
// nothing of them is in its memory but what it wrote itself.
#include "testing/process/memory_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace qm::testing::memory_scan_test {

// The text of the place `n`, made from its number so that neither side holds
// it before it is needed: written byte by byte to `out`, so that the child
// holds it there and nowhere else.
constexpr std::size_t kTextSize = 32;
void write_text(int n, char* out) {
  for (std::size_t i = 0; i < kTextSize; ++i) {
    out[i] = static_cast<char>('a' + (n * 7 + static_cast<int>(i) * 3 + (i > 8 ? 5 : 0)) % 26);
  }
}
std::string text_of(int n) {
  std::string out(kTextSize, '\0');
  write_text(n, out.data());
  return out;
}

struct Place {
  const char* name;
  int text;
  bool dumped;  // found when only the regions a core keeps are read
};

// One child holding text_of(0..3) in the places below until it is killed.
class HoldingChild {
 public:
  HoldingChild() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      hold();
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~HoldingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return pid_ > 0 && ready_; }
  pid_t pid() const { return pid_; }

 private:
  static constexpr std::size_t kPage = 4096;

  static char* mapped(std::size_t size) {
    return static_cast<char*>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }

  // Runs in the child only; leaks what it maps, which goes with the child.
  static void hold() {
    write_text(0, new char[kTextSize]);
    // Across the boundary between two pages.
    write_text(1, mapped(2 * kPage) + kPage - kTextSize / 2);
    // One page in the middle of 64 MiB never touched otherwise.
    constexpr std::size_t kLarge = std::size_t{64} << 20;
    write_text(2, mapped(kLarge) + kLarge / 2 + 100);
    // Marked not to be dumped, and then made unreadable to the child itself.
    char* hidden = mapped(kPage);
    write_text(3, hidden);
    ::madvise(hidden, kPage, MADV_DONTDUMP);
    ::mprotect(hidden, kPage, PROT_NONE);
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(MemoryScan, FindsWhatTheChildWroteWhereverItLies) {
  HoldingChild child;
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(memory_readable(child.pid()));
  const Place places[] = {
      {"the heap", 0, true},
      {"across two pages", 1, true},
      {"one page of a large untouched mapping", 2, true},
      {"memory marked not to be dumped", 3, false},
  };
  for (const MemoryRegions which : {MemoryRegions::all, MemoryRegions::dumped}) {
    std::vector<std::string> needles;
    for (const Place& place : places) needles.push_back(text_of(place.text));
    needles.push_back(text_of(9));  // never held
    const auto found = memory_holding(child.pid(), needles, which);
    const bool all = which == MemoryRegions::all;
    for (const Place& place : places) {
      const std::string needle = text_of(place.text);
      const bool seen = std::ranges::any_of(
          found, [&](const std::string& line) { return line.starts_with(needle + " in "); });
      EXPECT_EQ(seen, all || place.dumped) << place.name << (all ? " (all)" : " (dumped)");
    }
    const std::string never = text_of(9);
    EXPECT_FALSE(std::ranges::any_of(
        found, [&](const std::string& line) { return line.starts_with(never + " in "); }));
  }
}

}  // namespace qm::testing::memory_scan_test
