// Storing a blob (hashing, writing, fsync, placing, recording the row)
// against what the machine itself needs for the same bytes: OpenSSL's
// SHA-256 (the one `put` uses) and one durable write of a new file,
// alternating in one run (bench/alternating.h: every call timed, median and
// p95 of all calls). The goal, at the median:
//
//   put / (SHA-256 of the bytes + write + fsync)   <= 1.1
//
// for contents in memory and read from a file, of 1 MiB and 50 MiB. Each
// store, and each floor's file, is undone after its call, outside the
// timing, so that every call stores afresh.
//
// A second line sets `put` beside the same floor with the steps that make
// the new name durable before a row names it: the file renamed into its
// folder and that folder forced to disk, a second journal commit the floor
// does not pay.
//
//   qm_blob_store_bench [--rounds=N]   (10 by default)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "svc-file/blob_store.h"
#include "testing/notebook/blob_store.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Everything the sides share: a notebook folder with the `blobs` table, and
// the contents in memory and as files.
struct Bench : testing::BlobNotebook {
  std::map<std::size_t, std::string> contents;
  std::map<std::size_t, fs::path> files;
  BlobStore store = open_store();
  std::string last_hash;  // of the last put, undone after it

  explicit Bench(std::initializer_list<std::size_t> sizes) {
    for (const std::size_t size : sizes) {
      std::string bytes(size, '\0');
      random_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      const auto path = dir_ / ("content-" + std::to_string(size));
      testing::write_text(path, bytes);
      contents.emplace(size, std::move(bytes));
      files.emplace(size, path);
    }
  }

  template <class Outcome>
  void keep(Outcome out) {
    if (!out) fail(out.error().display());
    last_hash = out->hash;
  }
  void put_memory(std::size_t size) { keep(blob_store::put(store, contents.at(size))); }
  void put_file(std::size_t size) {
    keep(blob_store::put(store, UniqueFd(::open(files.at(size).c_str(), O_RDONLY | O_CLOEXEC))));
  }
  // Undoes the last put.
  void forget() {
    fs::remove(blob_store::blob_path(store, last_hash));
    testing::exec_sql(conn_, "DELETE FROM blobs WHERE hash = '" + last_hash + "'");
  }

  // The floor: the hash of the bytes and one durable write of a new file.
  void hash_and_write(std::size_t size) {
    const std::string& content = contents.at(size);
    const Sha256Digest digest = sha256(content);  // in OpenSSL: never left out
    (void)digest;
    UniqueFd fd(::open(floor_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), content) || !fsync_fd(fd.get())) {
      fail("write failed");
    }
  }
  fs::path floor_path() const { return dir_ / "write-once"; }

  // The floor, then the file moved to a name of its own in its folder and
  // the folder forced to disk.
  void hash_write_and_name(std::size_t size) {
    hash_and_write(size);
    if (!rename_no_replace(floor_path(), named_path()) || !fsync_dir(dir_.path())) {
      fail("naming failed");
    }
  }
  fs::path named_path() const { return dir_ / "named-once"; }
};

int run(int argc, char** argv) {
  const int rounds = bench::rounds_option(argc, argv, 10);
  Bench bench({kMiB, 50 * kMiB});
  const auto undo_floor = [&bench] { fs::remove(bench.floor_path()); };
  const auto undo_put = [&bench] { bench.forget(); };
  const auto undo_named = [&bench] { fs::remove(bench.named_path()); };
  struct Size {
    const char* label;
    std::size_t bytes;
    int calls;  // per side per round
  };
  std::printf("\n");
  bench::print_header();
  for (const Size size : {Size{"1 MiB", kMiB, 10}, Size{"50 MiB", 50 * kMiB, 2}}) {
    bench::Alternation run;
    const auto& memory =
        run.side("put", [&bench, size] { bench.put_memory(size.bytes); }, undo_put);
    const auto& file =
        run.side("put (file)", [&bench, size] { bench.put_file(size.bytes); }, undo_put);
    const auto& floor = run.side(
        "SHA-256 + write + fsync", [&bench, size] { bench.hash_and_write(size.bytes); },
        undo_floor);
    const auto& named = run.side(
        "the same + rename + folder fsync",
        [&bench, size] { bench.hash_write_and_name(size.bytes); }, undo_named);
    run.run({.rounds = rounds, .calls = size.calls, .warmup = 1});
    bench::print_ratio(std::string("put ") + size.label, memory, floor, 1.1);
    bench::print_ratio(std::string("put from a file ") + size.label, file, floor, 1.1);
    bench::print_ratio(std::string("  put beside a named write ") + size.label, memory, named, 0);
  }
  std::printf("floor = OpenSSL SHA-256 of the bytes + write of a new file + fsync\n");
  std::printf("named write = the floor + rename into place + fsync of the folder\n");
  return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  return qm::bench::run_main("blob_store_bench", [&] { return qm::run(argc, argv); });
}
