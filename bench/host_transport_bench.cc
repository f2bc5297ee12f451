// Moving one large object to and from a paired host: HostTransport's
// put_stream and get_to_sink against quillmark-host on loopback, beside curl
// making the same two transfers to the same host (its requests signed here,
// the upload with -T and no "Expect:", the download into /dev/null). The
// four transfers run round after round, the order turned each round, each
// timed on its own; the summary gives the median and p95 of each and our
// rate as a share of curl's (goals: upload at least 0.5, since ours spools
// the body first for its digest; download at least 0.8). Then the client's
// peak resident memory, each in a fresh process of this program: a bare
// request, an upload and a download of the size (goal: each transfer within
// 32 MiB of the bare request). Run by hand:
//
//   ninja -C <build> qm_host_transport_bench
//   <build>/bench/qm_host_transport_bench [--mib=N (default 1024)] [--rounds=N (default 5)]
//
// The host's folders, curl's source file and the spools go to $TMPDIR
// (else /tmp). curl trusts the host with -k: the bench runs on loopback
// against the host it started, and pinning is not what it measures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/host_signature.h"
#include "backup/transport/host_transport.h"
#include "bench/backup_bench.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/uuid.h"
#include "testing/backup/host_destination.h"

extern char** environ;

namespace qm::bench::host_transport_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host_transport_bench: %s\n", what.c_str());
  std::exit(1);
}

// One host and the client of its pairing.
struct Bench {
  std::uint64_t length;
  std::vector<std::uint8_t> block = random_mebibyte();
  testing::OwnHost own;
  HostTransport client = testing::paired_transport(own.host(), {}, "bench-run");

  explicit Bench(std::uint64_t length) : length(length) {}

  std::string url(std::string_view path) const {
    return "https://" + own.host().address() + std::string(path);
  }
  // The Authorization value of one request, signed as the transport signs.
  std::string authorization(std::string_view method, std::string_view path,
                            const std::string& body_sha256) const {
    const HostSignedFields fields{std::to_string(unix_seconds(system_clock())), new_uuid_v4_hex(),
                                  body_sha256};
    const auto& secret = own.host().details().shared_secret();
    return host_signature::authorization(
        fields, host_signature::signature(secret.bytes(), method, path, fields));
  }

  double upload_ours(const ObjectKey& key) const {
    GeneratedStream source(block, length);
    const auto start = Clock::now();
    auto put = client.put_stream(key, source, length);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!put) fail("put_stream: " + put.error().display());
    return seconds;
  }
  double download_ours(const ObjectKey& key) const {
    Discard sink;
    const auto start = Clock::now();
    auto got = client.get_to_sink(key, sink);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got || *got != length)
      fail("get_to_sink: " + (got ? std::string("short") : got.error().display()));
    return seconds;
  }
};

// curl with `args`; answers its wall time, exits unless it printed 200.
double run_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}"});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) fail("no curl");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string code;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) code.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || code != "200")
    fail("curl answered " + code);
  return seconds;
}

// The generated stream as a file for curl -T, and its digest.
std::string write_source(const Bench& bench, const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) fail("cannot write " + file.string());
  GeneratedStream source(bench.block, bench.length);
  Sha256 hash;
  std::vector<std::uint8_t> buffer(65'536);
  for (std::size_t n; (n = *source.read(buffer)) > 0;) {
    hash.update({buffer.data(), n});
    if (!write_all(fd.get(), {reinterpret_cast<const char*>(buffer.data()), n})) fail("write");
  }
  return to_hex(hash.finish());
}

void print_line(const char* what, const std::vector<double>& seconds) {
  std::printf("  %-22s %8.3f s %8.3f s\n", what, quantile(seconds, 0.5), quantile(seconds, 0.95));
}

void print_share(const char* what, const std::vector<double>& ours, const std::vector<double>& curl,
                 double goal) {
  std::printf("  %-22s %8.2f   %8.2f     (goal: at least %.1f)\n", what,
              quantile(curl, 0.5) / quantile(ours, 0.5),
              quantile(curl, 0.95) / quantile(ours, 0.95), goal);
}

int run(const char* self, std::uint64_t mib, int rounds) {
  Bench bench(mib * kMiB);
  const fs::path source =
      fs::temp_directory_path() / ("qm-host-bench-source-" + std::to_string(::getpid()));
  const std::string digest = write_source(bench, source);
  const auto ours_key = ObjectKey::parse("bench/ours").value();
  const std::string curl_put = "/backup/object/put/bench/curl";
  const std::string curl_get = "/backup/object/get/bench/curl";

  std::vector<double> up_ours, up_curl, down_ours, down_curl;
  const std::function<void()> sides[] = {
      [&] { up_ours.push_back(bench.upload_ours(ours_key)); },
      [&] {
        up_curl.push_back(
            run_curl({"-X", "POST", "-T", source.string(), "-H", "Expect:", "-H",
                      "content-type: application/octet-stream", "-H", "x-quillmark-run: bench-run",
                      "-H", "Authorization: " + bench.authorization("POST", curl_put, digest),
                      bench.url(curl_put)}));
      },
      [&] { down_ours.push_back(bench.download_ours(ours_key)); },
      [&] {
        down_curl.push_back(run_curl(
            {"-H", "content-type: application/json", "-H", "x-quillmark-run: bench-run", "-H",
             "Authorization: " + bench.authorization("GET", curl_get, sha256_hex("")),
             bench.url(curl_get)}));
      },
  };
  for (int round = 0; round < rounds; ++round) {
    // Uploads before downloads, each pair in the order of the round.
    const bool ours_first = round % 2 == 0;
    for (const int pair : {0, 2}) {
      sides[pair + (ours_first ? 0 : 1)]();
      sides[pair + (ours_first ? 1 : 0)]();
    }
    std::printf("round %d: up %.3f s / curl %.3f s, down %.3f s / curl %.3f s\n", round + 1,
                up_ours.back(), up_curl.back(), down_ours.back(), down_curl.back());
    std::fflush(stdout);
  }
  fs::remove(source);
  std::printf("%llu MiB, %d rounds            median        p95\n",
              static_cast<unsigned long long>(mib), rounds);
  print_line("put_stream", up_ours);
  print_line("curl -T", up_curl);
  print_line("get_to_sink", down_ours);
  print_line("curl download", down_curl);
  std::printf("  our rate / curl's\n");
  print_share("upload", up_ours, up_curl, 0.5);
  print_share("download", down_ours, down_curl, 0.8);

  const std::string size = ":" + std::to_string(mib);
  const long idle = peak_kib_of_run(self, "--only=idle" + size);
  const long up = peak_kib_of_run(self, "--only=upload" + size);
  const long down = peak_kib_of_run(self, "--only=download" + size);
  std::printf(
      "client peak resident memory: bare request %ld KiB, upload %ld KiB (%+ld), "
      "download %ld KiB (%+ld) (goal: each below +32768)\n",
      idle, up, up - idle, down, down - idle);
  return 0;
}

// A fresh process's one measurement (--only=WHAT:MIB): a bare request, or one transfer of the
// size on a host of its own; prints this process's peak.
int only(std::string_view what, std::uint64_t mib) {
  Bench bench(mib * kMiB);
  const auto key = ObjectKey::parse("bench/only").value();
  if (what == "idle") {
    if (!bench.client.space()) fail("space");
  } else if (what == "upload") {
    bench.upload_ours(key);
  } else {
    bench.upload_ours(key);
    // The upload's own peak is not the download's: start counting afresh.
    if (std::FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", reset);
      std::fclose(reset);
    }
    bench.download_ours(key);
  }
  std::printf("%ld\n", own_peak_kib());
  return 0;
}

}  // namespace qm::bench::host_transport_bench

int main(int argc, char** argv) {
  using namespace qm::bench::host_transport_bench;
  std::uint64_t mib = 1024;
  int rounds = 5;
  std::string only_what;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) {
      mib = std::max<std::uint64_t>(1, std::stoull(std::string(arg.substr(6))));
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.starts_with("--only=") && arg.find(':') != std::string_view::npos) {
      // WHAT:MIB, one argument as peak_kib_of_run passes it.
      only_what = std::string(arg.substr(7, arg.find(':') - 7));
      mib = std::stoull(std::string(arg.substr(arg.find(':') + 1)));
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (!only_what.empty()) return only(only_what, mib);
  return run(argv[0], mib, rounds);
}
