// What keeping the lease costs a run of many small objects: 2,000 blobs of
// 2 KiB put to a folder destination one after another, as a backup's
// bundle files go up, each put while the lease is kept. Three sides run
// alternately, each call the whole 2,000 puts into an empty folder (emptied
// again outside the timing):
//   one keeper      the run's: one LeaseKeeper for the lease, its thread
//                   started at the first put and told of each
//                   (LeaseKeeper::during, as HeldLease::kept runs it);
//   keeper per put  a keeper of its own for each put, its thread started
//                   and joined around it (as runs kept their lease before);
//   no keeper       the puts alone: the floor.
// The summary gives the median and p95 of each beside the floor's, and the
// one keeper beside the keeper per put. Run by hand:
//
//   ninja -C <build> qm_lease_keeper_bench && <build>/bench/qm_lease_keeper_bench [--rounds=N]
//
// The destination folder goes to $TMPDIR (else /tmp): put it on the disk to
// measure what a user's folder costs.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/format/lease_keeper.h"
#include "backup/transport/folder_transport.h"
#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::bench::lease_keeper_bench {

namespace fs = std::filesystem;

constexpr int kBlobs = 2'000;
constexpr std::size_t kBlobBytes = 2'048;

// The blobs' keys, as a backup names them, and one body for all.
struct Blobs {
  std::vector<ObjectKey> keys;
  std::string body = qm::testing::TestSource::generated_text(kBlobBytes);

  Blobs() {
    for (int i = 0; i < kBlobs; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "blobs/%02x/blob-%06d", i % 256, i);
      auto key = ObjectKey::parse(name);
      if (!key) throw std::runtime_error("a blob key did not parse");
      keys.push_back(std::move(*key));
    }
  }
};

// Puts every blob, each through `transfer` (which runs the put it is
// given); throws on the first failure.
template <class Transfer>
void put_all(FolderTransport& folder, const Blobs& blobs, Transfer&& transfer) {
  for (const ObjectKey& key : blobs.keys) {
    qm::testing::TestSource source(blobs.body);
    auto put = transfer([&] { return folder.put_stream(key, source, blobs.body.size()); });
    if (!put) throw std::runtime_error("a put failed: " + put.error().debug());
  }
}

int run(int argc, char** argv) {
  const int rounds = rounds_option(argc, argv, 5);
  qm::testing::TempDir tmp;
  const fs::path root = tmp / "destination";
  const auto empty = [&] {
    fs::remove_all(root);
    fs::create_directory(root);
  };
  empty();
  FolderTransport folder(root, "bench-destination");
  const Blobs blobs;
  // The lease's refresh is not due during a put: a look at the clock, as
  // HeldLease::keep does then.
  const LeaseKeeping keeping{[] {
    (void)std::chrono::steady_clock::now();
    return SvcResult<void>{};
  }};

  Alternation alternation;
  auto& program = alternation.side(
      "one keeper",
      [&] {
        LeaseKeeper keeper(keeping);
        put_all(folder, blobs, [&](auto put) { return keeper.during(put); });
        if (!keeper.finish()) throw std::runtime_error("the keeper failed");
      },
      empty);
  auto& before = alternation.side(
      "keeper per put",
      [&] {
        put_all(folder, blobs, [&](auto put) {
          LeaseKeeper keeper(keeping);
          return keeper.during(put);
        });
      },
      empty);
  auto& floor = alternation.side(
      "no keeper", [&] { put_all(folder, blobs, [](auto put) { return put(); }); }, empty);
  alternation.run({.rounds = rounds, .calls = 1, .warmup = 1});

  std::printf("%d blobs of %zu bytes to a folder at %s, %d rounds\n", kBlobs, kBlobBytes,
              tmp.path().c_str(), rounds);
  print_header();
  print_ratio("one keeper / no keeper", program, floor, 0);
  print_ratio("keeper per put / no keeper", before, floor, 0);
  print_ratio("one keeper / keeper per put", program, before, 0);
  return 0;
}

}  // namespace qm::bench::lease_keeper_bench

int main(int argc, char** argv) {
  return qm::bench::run_main("qm_lease_keeper_bench",
                             [&] { return qm::bench::lease_keeper_bench::run(argc, argv); });
}
