// Storing a blob (hashing, writing, fsync, placing, recording the row) next
// to what the machine itself needs for the same bytes: its own `sha256sum`
// and one durable write of the file. The summary printed at the end gives
//
//   ratio = put / (sha256sum of the bytes - sha256sum of nothing + write + fsync)
//
// which should stay within 1.5. The start-up cost of the `sha256sum` process
// is measured on an empty file and taken off, so that small contents compare
// hashing with hashing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/random.h"
#include "svc-file/blob_store.h"
#include "testing/notebook/blob_store.h"
#include "testing/test_support.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Everything the benchmarks share: a notebook folder with the `blobs`
// table, and the contents in memory and as files.
struct Bench : testing::BlobNotebook {
  std::map<std::size_t, std::string> contents;
  std::map<std::size_t, fs::path> files;

  Bench() {
    for (const std::size_t size : {std::size_t{0}, 1 * kMiB, 50 * kMiB}) {
      std::string bytes(size, '\0');
      random_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      const auto path = dir_ / ("content-" + std::to_string(size));
      testing::write_text(path, bytes);
      contents.emplace(size, std::move(bytes));
      files.emplace(size, path);
    }
  }

  // Undoes a put, so that every iteration stores afresh.
  void forget(const BlobStore& store, const std::string& hash) {
    fs::remove(blob_store::blob_path(store, hash));
    testing::exec_sql(conn_, "DELETE FROM blobs WHERE hash = '" + hash + "'");
  }
};

// Times `put(store)`, which stores a content of `size` bytes; each store is
// undone outside the timing.
template <class Put>
void time_puts(benchmark::State& state, Bench& bench, std::size_t size, Put put) {
  auto store = bench.open_store();
  for (auto _ : state) {
    auto out = put(store);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    state.PauseTiming();
    bench.forget(store, out->hash);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void put_memory(benchmark::State& state, Bench& bench, std::size_t size) {
  const std::string& content = bench.contents.at(size);
  time_puts(state, bench, size,
            [&content](const BlobStore& store) { return blob_store::put(store, content); });
}

void put_file(benchmark::State& state, Bench& bench, std::size_t size) {
  const fs::path& path = bench.files.at(size);
  time_puts(state, bench, size, [&path](const BlobStore& store) {
    return blob_store::put(store, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  });
}

// The machine's own `sha256sum` over the same bytes, output discarded.
void sha256sum_tool(benchmark::State& state, Bench& bench, std::size_t size) {
  const std::string path = bench.files.at(size).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "sha256sum";
  std::string arg1 = path;
  char* argv[] = {arg0, arg1.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One durable write of the bytes to a new file.
void write_once(benchmark::State& state, Bench& bench, std::size_t size) {
  const std::string& content = bench.contents.at(size);
  const auto path = bench.dir() / "write-once";
  for (auto _ : state) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), content) || !fsync_fd(fd.get())) {
      state.SkipWithError("write failed");
      break;
    }
    fd.reset();
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Passes every result on to the console and keeps the fastest real time of
// each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ms = run.GetAdjustedRealTime();  // every benchmark here is in ms
      std::string name = run.benchmark_name();
      constexpr std::string_view kSuffix = "/real_time";
      if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
      auto [it, fresh] = best_.emplace(std::move(name), ms);
      if (!fresh) it->second = std::min(it->second, ms);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto get = [this](const std::string& name) {
      auto it = best_.find(name);
      return it == best_.end() ? -1.0 : it->second;
    };
    const double startup = get("sha256sum/0");
    std::printf("\n%-8s %12s %12s %14s %14s %12s %12s\n", "size", "put ms", "put(file) ms",
                "sha256sum ms", "sha256 net ms", "write ms", "ratio");
    for (const char* size : {"1MiB", "50MiB"}) {
      const double put = get(std::string("put/") + size);
      const double put_file = get(std::string("put_file/") + size);
      const double tool = get(std::string("sha256sum/") + size);
      const double write = get(std::string("write_once/") + size);
      if (put < 0 || tool < 0 || write < 0 || startup < 0) continue;
      const double net = std::max(tool - startup, 0.0);
      std::printf("%-8s %12.3f %12.3f %14.3f %14.3f %12.3f %5.2f / %4.2f\n", size, put, put_file,
                  tool, net, write, put / (net + write), put_file / (net + write));
    }
    std::printf(
        "ratio = put / (sha256sum net of process start-up + write + fsync), memory / file\n");
  }

 private:
  std::map<std::string, double> best_;
};

// Registers `run` for one size under `name`, timed in milliseconds of real time.
void register_ms(const std::string& name, Bench& bench, std::size_t size,
                 void (*run)(benchmark::State&, Bench&, std::size_t)) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [&bench, size, run](benchmark::State& s) { run(s, bench, size); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::Bench bench;
  const std::pair<const char*, std::size_t> sizes[] = {{"1MiB", qm::kMiB},
                                                       {"50MiB", 50 * qm::kMiB}};
  const std::pair<const char*, void (*)(benchmark::State&, qm::Bench&, std::size_t)> runs[] = {
      {"put", qm::put_memory},
      {"put_file", qm::put_file},
      {"sha256sum", qm::sha256sum_tool},
      {"write_once", qm::write_once}};
  for (const auto& [label, size] : sizes) {
    for (const auto& [name, run] : runs) {
      qm::register_ms(std::string(name) + "/" + label, bench, size, run);
    }
  }
  qm::register_ms("sha256sum/0", bench, 0, qm::sha256sum_tool);

  qm::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
