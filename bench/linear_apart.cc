#include "bench/linear_apart.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "platform/fs.h"

namespace qm::bench::linear {

namespace linear_apart_detail {

// One line a fact: "size <bytes> <calls> <median> <p95> <peak bytes>",
// "growth <g>", "memory_growth <g>", "super", "memory_super", "note <text>",
// "error <text>".
std::string to_lines(const RowResult& result) {
  std::ostringstream out;
  out.precision(17);
  for (const SizeTiming& s : result.sizes) {
    out << "size " << s.bytes << ' ' << s.calls << ' ' << s.median_us << ' ' << s.p95_us << ' '
        << s.peak_bytes << '\n';
  }
  for (const double g : result.growth) out << "growth " << g << '\n';
  for (const double g : result.memory_growth) out << "memory_growth " << g << '\n';
  if (result.super_linear) out << "super\n";
  if (result.memory_super_linear) out << "memory_super\n";
  if (!result.note.empty()) out << "note " << result.note << '\n';
  if (!result.error.empty()) out << "error " << result.error << '\n';
  return out.str();
}

RowResult from_lines(const std::string& text) {
  RowResult result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "size") {
      SizeTiming& s = result.sizes.emplace_back();
      fields >> s.bytes >> s.calls >> s.median_us >> s.p95_us >> s.peak_bytes;
    } else if (kind == "growth") {
      fields >> result.growth.emplace_back();
    } else if (kind == "memory_growth") {
      fields >> result.memory_growth.emplace_back();
    } else if (kind == "super") {
      result.super_linear = true;
    } else if (kind == "memory_super") {
      result.memory_super_linear = true;
    } else if (kind == "note" || kind == "error") {
      (kind == "note" ? result.note : result.error) = line.substr(kind.size() + 1);
    }
  }
  return result;
}

[[noreturn]] void run_child(const LinearCase& row, const Ladder& ladder, int out) {
  keep_memory();
  const RowResult result = measure(row, ladder);
  const bool sent = write_all(out, to_lines(result)).has_value();
  ::close(out);
  // Through exit, so that the row's scratch folder is removed.
  std::exit(sent ? 0 : 1);
}

RowResult not_measured(std::string why) {
  RowResult result;
  result.error = std::move(why);
  return result;
}

}  // namespace linear_apart_detail

void keep_memory() {
  // -1, not the largest int: a threshold is a count of bytes, and an array of
  // eight million tiny elements frees more than 2 GiB at once, which the
  // largest int would still hand back to the system after every call.
  ::mallopt(M_TRIM_THRESHOLD, -1);
  ::mallopt(M_MMAP_MAX, 0);
}

RowResult measure_apart(const LinearCase& row, const Ladder& ladder) {
  using namespace linear_apart_detail;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return not_measured("no pipe for the row's process");
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return not_measured("the row's process could not be started");
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(row, ladder, fds[1]);
  }
  ::close(fds[1]);
  auto text = read_at_most(fds[0], std::size_t{1} << 20);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text) {
    return not_measured(WIFSIGNALED(status) ? "the row's process ended by signal " +
                                                  std::to_string(WTERMSIG(status))
                                            : "the row's process failed");
  }
  return from_lines(*text);
}

}  // namespace qm::bench::linear
