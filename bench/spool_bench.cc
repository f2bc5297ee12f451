// Spooling a stream of declared length (destination::create_spool_file)
// beside what the machine itself needs for the same bytes: GNU `tee` into a
// file, piped to `sha256sum`. Both take the same generated 1 GiB stream,
// round after round alternately, each call timed; the summary gives the
// median and p95 of each and their ratios (goal: the spool within 1.5 times
// the floor's wall time). Then the spool's peak resident memory, each in a
// fresh process of this program, for 64 MiB and 1 GiB (goal: within 1 MiB of
// each other, the spool holding nothing but its buffers). Run by hand:
//
//   ninja -C <build> qm_spool_bench && <build>/bench/qm_spool_bench [--rounds=N]
//
// The spools and the floor's files go to $TMPDIR (else /tmp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/destination_spool.h"
#include "bench/backup_bench.h"
#include "platform/fs.h"
#include "platform/hex.h"

extern char** environ;

namespace qm::bench::spool_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::size_t kPiece = 65'536;

double spool_once(const std::vector<std::uint8_t>& block, std::uint64_t length) {
  GeneratedStream source(block, length);
  const auto start = Clock::now();
  auto spool = destination::create_spool_file(source, length);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!spool) {
    std::fprintf(stderr, "spool failed: %s\n", spool.error().display().c_str());
    std::exit(1);
  }
  return seconds;  // the spool's removal is not timed
}

// `tee FILE | sha256sum` fed the same stream through a pipe.
double floor_once(const std::vector<std::uint8_t>& block, std::uint64_t length,
                  const fs::path& file) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string script = "tee \"$1\" | sha256sum";
  std::string sh = "sh", c = "-c", name = "sh", target = file.string();
  char* argv[] = {sh.data(), c.data(), script.data(), name.data(), target.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  GeneratedStream source(block, length);
  std::vector<std::uint8_t> buffer(kPiece);
  while (true) {
    const auto n = *source.read(buffer);
    if (n == 0) break;
    if (!write_all(in[1], {reinterpret_cast<const char*>(buffer.data()), n})) std::exit(1);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  fs::remove(file);
  return seconds;
}

int run(const char* self, int rounds) {
  const auto block = random_mebibyte();
  const fs::path dir = fs::temp_directory_path();
  const fs::path floor_file = dir / ("qm-spool-bench-floor-" + std::to_string(::getpid()));
  std::vector<double> spool, floor;
  for (int round = 0; round < rounds; ++round) {
    spool.push_back(spool_once(block, kGiB));
    floor.push_back(floor_once(block, kGiB, floor_file));
    std::printf("round %d: spool %.3f s, tee | sha256sum %.3f s\n", round + 1, spool.back(),
                floor.back());
    std::fflush(stdout);
  }
  const double spool_median = quantile(spool, 0.5), floor_median = quantile(floor, 0.5);
  const double spool_p95 = quantile(spool, 0.95), floor_p95 = quantile(floor, 0.95);
  std::printf("1 GiB, %d rounds      median      p95\n", rounds);
  std::printf("  create_spool_file  %7.3f s  %7.3f s\n", spool_median, spool_p95);
  std::printf("  tee | sha256sum    %7.3f s  %7.3f s\n", floor_median, floor_p95);
  std::printf("  ratio              %7.2f    %7.2f    (goal: at most 1.5)\n",
              spool_median / floor_median, spool_p95 / floor_p95);

  const long small = peak_kib_of_run(self, "--spool-only=" + std::to_string(64 * kMiB));
  const long large = peak_kib_of_run(self, "--spool-only=" + std::to_string(kGiB));
  std::printf(
      "peak resident memory: 64 MiB %ld KiB, 1 GiB %ld KiB, difference %ld KiB "
      "(goal: within 1024)\n",
      small, large, large - small);
  return 0;
}

}  // namespace qm::bench::spool_bench

int main(int argc, char** argv) {
  using namespace qm::bench::spool_bench;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--spool-only=")) {
      const auto length = std::stoull(std::string(arg.substr(13)));
      spool_once(qm::bench::random_mebibyte(), length);
      std::printf("%ld\n", qm::bench::own_peak_kib());
      return 0;
    }
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  return run(argv[0], rounds);
}
