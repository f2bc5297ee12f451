// Whether every reader of outside bytes costs time and memory in proportion
// to its input. Each row (linear_cases.h: a reader and a shape of input
// that stresses it) is read at doubling sizes, every call timed on its own,
// in processor time of the reading thread, which other programs on a busy
// machine do not stretch, and its memory measured: the most bytes it held
// allocated at once, whichever library allocated them (linear_ladder.h,
// allocation_peak.h). The table gives the median time and memory at each
// size and their growth from one size to the next. A row whose time or
// memory grows 3 times or more at two doublings in a row is super-linear,
// and the run fails: the verdict is a ratio within one run, never a time or
// a size. The run fails as well when a row cannot be measured, when a
// reader with a fuzz target has no row, or when a row names no such reader.
//
// A reader may state a memory mark beside its rows (linear_cases.h): the
// most it holds at once, as a multiple of its input and a fixed amount.
// Each of its rows is held to it at every size, and prints beside its
// figures what it held at its largest size (with the input, where the
// program holds that too) against what the mark allows there. With --full the largest size is the
// reader's cap, so that
//   qm_linear_bench --full --only=exif_summary
// states what a picture of each shape costs up to the 50 MiB import cap,
// the read of its blob included, and fails when one costs more than the
// mark allows.
//
//   qm_linear_bench [--full] [--only=READER] [--repetitions=N] [--top=BYTES]
//
// By default each row is read at 3 sizes up to 512 KiB (or its cap, when
// smaller), 5 calls or more at each: under a minute, for the benchmark stage
// of the tests. The sizes start at 128 KiB because below that a reader's
// values still fit the processor's own cache at one size and not at the
// next: one doubling there may cost 3 or 4 times on a busy machine, and two
// such doublings in a row would fail a linear reader. With --full, at up to
// 10 sizes up to the row's cap (16 MiB for files, objects and calls), 7
// calls or more at each, each row in a process of its own (linear_apart.h):
// on demand, most of an hour.
// --only keeps the rows of one reader; --top reads at most BYTES (a row's
// cap still bounds it), so that --full --top=1048576 ends at 1 MiB.
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/allocation_peak.h"
#include "bench/bench_main.h"
#include "bench/linear_apart.h"
#include "bench/linear_cases.h"
#include "bench/linear_ladder.h"

namespace qm::bench::linear {

namespace linear_bench_detail {

// Every reader with a fuzz target, from the list fuzz/readers.cmake keeps.
constexpr std::string_view kFuzzedReaders[] = {
#include "linear_readers.inc"
};

struct Options {
  bool full = false;
  std::string only;
  int repetitions = 0;  // 0: the mode's own
  std::size_t top = 0;  // 0: the mode's own
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--full") {
      options.full = true;
    } else if (arg.starts_with("--only=")) {
      options.only = arg.substr(7);
    } else if (arg.starts_with("--repetitions=")) {
      options.repetitions = std::stoi(std::string(arg.substr(14)));
    } else if (arg.starts_with("--top=")) {
      options.top = std::stoull(std::string(arg.substr(6)));
    } else {
      throw std::runtime_error("unknown argument " + std::string(arg) +
                               " (--full, --only=READER, --repetitions=N, --top=BYTES)");
    }
  }
  return options;
}

Ladder ladder_for(const Options& options) {
  Ladder ladder;
  if (options.full) {
    ladder = Ladder{.top = std::numeric_limits<std::size_t>::max(),
                    .steps = 10,
                    .floor = 64,
                    .repetitions = 7,
                    .min_ms = 40,
                    .max_ms = 240'000};
  } else {
    ladder = Ladder{
        .top = 512 * kKiB, .steps = 3, .floor = 64, .repetitions = 5, .min_ms = 8, .max_ms = 5'000};
  }
  if (options.repetitions > 0) ladder.repetitions = options.repetitions;
  if (options.top > 0) ladder.top = options.top;
  return ladder;
}

std::vector<LinearCase> all_rows() {
  std::vector<LinearCase> rows;
  for (const auto table : {records_cases(), notebook_cases(), content_cases(), search_cases(),
                           backup_cases(), transport_cases()}) {
    rows.insert(rows.end(), table.begin(), table.end());
  }
  return rows;
}

std::vector<MemoryMark> all_marks() {
  std::vector<MemoryMark> marks;
  for (const auto table : {notebook_marks(), content_marks()})
    marks.insert(marks.end(), table.begin(), table.end());
  return marks;
}

const MemoryMark* mark_of(const std::vector<MemoryMark>& marks, std::string_view reader) {
  for (const MemoryMark& mark : marks) {
    if (mark.reader == reader) return &mark;
  }
  return nullptr;
}

// The readers without a row, the rows without a reader and the marks
// without rows, one line each.
std::vector<std::string> coverage_faults(const std::vector<LinearCase>& rows,
                                         const std::vector<MemoryMark>& marks) {
  std::vector<std::string> faults;
  std::set<std::string_view> measured;
  for (const LinearCase& row : rows) measured.insert(row.reader);
  for (const MemoryMark& mark : marks) {
    if (!measured.contains(mark.reader)) {
      faults.push_back("a memory mark names " + std::string(mark.reader) + ", which has no rows");
    }
  }
  const std::set<std::string_view> fuzzed(std::begin(kFuzzedReaders), std::end(kFuzzedReaders));
  for (const std::string_view reader : fuzzed) {
    if (!measured.contains(reader)) faults.push_back("no row reads " + std::string(reader));
  }
  for (const std::string_view reader : measured) {
    if (!fuzzed.contains(reader)) {
      faults.push_back("rows read " + std::string(reader) + ", which has no fuzz target");
    }
  }
  return faults;
}

std::string bytes_text(std::size_t bytes) {
  char out[32];
  if (bytes >= kMiB && bytes % kMiB == 0) {
    std::snprintf(out, sizeof out, "%zu MiB", bytes / kMiB);
  } else if (bytes >= kKiB) {
    std::snprintf(out, sizeof out, "%.0f KiB", static_cast<double>(bytes) / kKiB);
  } else {
    std::snprintf(out, sizeof out, "%zu B", bytes);
  }
  return out;
}

std::string time_text(double micros) {
  char out[32];
  if (micros >= 1e6) {
    std::snprintf(out, sizeof out, "%.2f s", micros / 1e6);
  } else if (micros >= 1e3) {
    std::snprintf(out, sizeof out, "%.2f ms", micros / 1e3);
  } else {
    std::snprintf(out, sizeof out, "%.1f us", micros);
  }
  return out;
}

// Memory to one decimal of its unit.
std::string memory_text(std::size_t bytes) {
  char out[32];
  if (bytes >= kMiB) {
    std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  } else if (bytes >= kKiB) {
    std::snprintf(out, sizeof out, "%.1f KiB", static_cast<double>(bytes) / kKiB);
  } else {
    std::snprintf(out, sizeof out, "%zu B", bytes);
  }
  return out;
}

// The first size at which the row held more than its mark allows; nothing
// when it kept within it at every size, or states no mark.
const SizeTiming* over_mark(const RowResult& result, const MemoryMark* mark) {
  if (mark == nullptr) return nullptr;
  for (const SizeTiming& size : result.sizes) {
    if (mark->held(size.peak_bytes, size.bytes) > mark->allowed(size.bytes)) return &size;
  }
  return nullptr;
}

// The mark and what the row held against it: at the largest size, or at
// the first that passed it.
std::string mark_text(const RowResult& result, const MemoryMark* mark) {
  if (mark == nullptr || result.sizes.empty()) return "";
  const SizeTiming* over = over_mark(result, mark);
  const SizeTiming& shown = over != nullptr ? *over : result.sizes.back();
  char out[200];
  std::snprintf(out, sizeof out, " | mark %.3gx input + %s: held %s%s at %s, %s %s",
                mark->times_input, memory_text(mark->fixed).c_str(),
                memory_text(mark->held(shown.peak_bytes, shown.bytes)).c_str(),
                mark->input_held ? " with the input" : "", bytes_text(shown.bytes).c_str(),
                over != nullptr ? "OVER the" : "within the",
                memory_text(mark->allowed(shown.bytes)).c_str());
  return out;
}

const char* verdict_text(const RowResult& result) {
  if (result.super_linear && result.memory_super_linear) return "SUPER-LINEAR in time and memory";
  if (result.super_linear) return "SUPER-LINEAR";
  if (result.memory_super_linear) return "SUPER-LINEAR in memory";
  return "linear";
}

// One row: the times at each size and their growth per doubling, the
// memory at each size and its growth, the largest size's median and p95,
// and the verdict.
void print_row(const LinearCase& row, const RowResult& result, const MemoryMark* mark) {
  std::printf("%-24s %-22s", std::string(row.reader).c_str(), std::string(row.shape).c_str());
  std::printf(" times");
  for (const SizeTiming& size : result.sizes) std::printf(" %s", time_text(size.median_us).c_str());
  std::printf(" | growth");
  for (const double growth : result.growth) std::printf(" %.2f", growth);
  std::printf(" | memory");
  for (const SizeTiming& size : result.sizes) {
    std::printf(" %s", memory_text(size.peak_bytes).c_str());
  }
  std::printf(" | growth");
  for (const double growth : result.memory_growth) std::printf(" %.2f", growth);
  if (!result.sizes.empty()) {
    const SizeTiming& top = result.sizes.back();
    std::printf(" | at %s: %s (p95 %s)", bytes_text(top.bytes).c_str(),
                time_text(top.median_us).c_str(), time_text(top.p95_us).c_str());
  }
  std::printf("%s", mark_text(result, mark).c_str());
  if (!result.error.empty()) {
    std::printf(" | NOT MEASURED: %s", result.error.c_str());
  } else {
    std::printf(" | %s", verdict_text(result));
  }
  if (!result.note.empty()) std::printf(" (%s)", result.note.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const Ladder ladder = ladder_for(options);
  if (!options.full) keep_memory();
  const std::vector<LinearCase> rows = all_rows();
  const std::vector<MemoryMark> marks = all_marks();
  const std::vector<std::string> faults = coverage_faults(rows, marks);
  const bool counted = library_allocations_counted();
  if (!counted) std::printf("memory: the libraries' allocations are not counted\n");
  for (const std::string& fault : faults) std::printf("coverage: %s\n", fault.c_str());

  std::printf(
      "linear readers: %s mode, %d calls or more at each size, processor time and most memory "
      "held of each; load average %s\n",
      options.full ? "full" : "small", ladder.repetitions, load_average().c_str());
  std::vector<std::string> failed;
  std::size_t measured = 0;
  for (const LinearCase& row : rows) {
    if (!options.only.empty() && row.reader != options.only) continue;
    const RowResult result = options.full ? measure_apart(row, ladder) : measure(row, ladder);
    const MemoryMark* mark = mark_of(marks, row.reader);
    print_row(row, result, mark);
    ++measured;
    const bool over = over_mark(result, mark) != nullptr;
    if (result.super_linear || result.memory_super_linear || !result.error.empty() || over) {
      failed.push_back(std::string(row.reader) + " " + std::string(row.shape) +
                       (result.error.empty() ? "" : " (not measured)") +
                       (over ? " (over its memory mark)" : ""));
    }
  }
  std::printf("%zu rows, %zu failed; load average %s\n", measured, failed.size(),
              load_average().c_str());
  for (const std::string& name : failed) std::printf("failed: %s\n", name.c_str());
  return failed.empty() && faults.empty() && counted ? 0 : 1;
}

}  // namespace linear_bench_detail

}  // namespace qm::bench::linear

int main(int argc, char** argv) {
  return qm::bench::run_main(
      "qm_linear_bench", [&] { return qm::bench::linear::linear_bench_detail::run(argc, argv); });
}
