// A folder's streamed put and get under a lease, cut at their next piece
// once the lease's keeper finds another run's lease in its place: plain and
// sealed, the body read and the download written at a slowed pace, so that
// what moved after the take-over is what the cut let through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "backup/format/held_lease.h"
#include "backup/format/lease.h"
#include "backup/format/lease_kept_store.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::folder_lease_cut_test {

using std::chrono::milliseconds;
using std::chrono::minutes;

// 4 MiB at 16 KiB every 20 ms: five seconds whole, 800 KiB a second.
constexpr std::uint64_t kObject = 4 * 1'048'576;
constexpr std::size_t kPiece = 16'384;
constexpr milliseconds kPause{20};
// When the other run takes the lease: a sixteenth of the object moved.
constexpr std::uint64_t kTakenAt = kObject / 16;

const ObjectKey& blob_key() {
  static const ObjectKey key = ObjectKey::parse("blobs/ab/blob").value();
  return key;
}

// `source`, read at most kPiece bytes a call, each after kPause.
class SlowSource final : public ByteReader {
 public:
  explicit SlowSource(ByteReader& source) : source_(source) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::this_thread::sleep_for(kPause);
    auto n = source_.read(buffer.first(std::min(buffer.size(), kPiece)));
    if (n) moved_ += *n;
    return n;
  }
  std::uint64_t moved() const { return moved_; }

 private:
  ByteReader& source_;
  std::atomic<std::uint64_t> moved_ = 0;
};

// Takes at most kPiece bytes a call, each after kPause.
class SlowSink final : public ByteWriter {
 public:
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    std::this_thread::sleep_for(kPause);
    const std::size_t n = std::min(bytes.size(), kPiece);
    moved_ += n;
    return n;
  }
  IoResult<void> flush() override { return {}; }
  std::uint64_t moved() const { return moved_; }

 private:
  std::atomic<std::uint64_t> moved_ = 0;
};

// The folder, plain or sealed, and the layer its lease is written to.
template <class Destination>
auto& lease_layer(Destination& destination) {
  if constexpr (requires { destination.inner(); }) {
    return destination.inner();
  } else {
    return destination.transport();
  }
}

// What moved after the other run took the lease, and how the transfer
// ended. The lease is looked at every 10 ms while a transfer runs and
// refreshed once ten minutes of a clock the test moves have passed.
struct Cut {
  SvcResult<void> outcome;
  std::uint64_t moved_after = 0;
  std::uint64_t moved = 0;
};

template <class Destination, class Transfer, class Moved>
Cut cut_while(Destination& destination, Transfer&& transfer, Moved&& moved) {
  auto& folder = lease_layer(destination);
  using Store = std::remove_reference_t<decltype(destination.transport())>;
  using LeaseLayer = std::remove_reference_t<decltype(folder)>;
  qm::testing::ManualClock clock{std::chrono::system_clock::now()};
  LeaseKeptStore<Store, LeaseLayer> kept(destination.transport());
  auto held = HeldLease<LeaseLayer>::take(folder, "mine", {&clock, minutes(10), milliseconds(10)});
  EXPECT_TRUE(held.has_value()) << held.error().debug();
  if (!held) return {};
  kept.hold(std::move(*held));
  std::atomic<std::uint64_t> taken_at = 0;
  std::thread other([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (moved() < kTakenAt && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // No refresh is due until the clock moves: the other run's put stays.
    auto body = Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)));
    ASSERT_TRUE(body.has_value());
    const auto bytes = qm::testing::byte_span(*body);
    taken_at = moved();
    ASSERT_TRUE(folder.put(lease::object_key(), bytes).has_value());
    clock.advance(minutes(11));
  });
  Cut cut{transfer(kept)};
  other.join();
  cut.moved = moved();
  cut.moved_after = cut.moved - taken_at;
  return cut;
}

template <class Destination>
class FolderLeaseCut : public ::testing::Test {
 protected:
  Destination destination_;
};

using Destinations =
    ::testing::Types<qm::testing::FolderDestination, qm::testing::SealedFolderDestination>;
TYPED_TEST_SUITE(FolderLeaseCut, Destinations);

void expect_lease_lost(const SvcResult<void>& outcome) {
  ASSERT_FALSE(outcome.has_value());
  const auto* lost = outcome.error().get<svc_error::BackupIo>();
  ASSERT_NE(lost, nullptr) << outcome.error().debug();
  EXPECT_EQ(lost->step, "lease");
  EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
}

// A put under way when the keeper finds the lease taken reads no more of
// its body than the pieces under way: far less than the rest of it moves,
// the put answers the lease's error and leaves no object.
TYPED_TEST(FolderLeaseCut, APutEndsAtItsNextPieceOnceTheLeaseIsFoundTaken) {
  auto generated = qm::testing::TestSource::generated(kObject);
  SlowSource source(generated);
  auto cut = cut_while(
      this->destination_, [&](auto& kept) { return kept.put_stream(blob_key(), source, kObject); },
      [&] { return source.moved(); });
  expect_lease_lost(cut.outcome);
  EXPECT_LT(cut.moved_after, kObject / 4) << "the put went on after the take-over";
  EXPECT_LT(cut.moved, kObject);
  auto stored = this->destination_.transport().head(blob_key());
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_FALSE(stored->has_value()) << "the cut put left an object";
}

// The same for a get written out to a slow sink: the download stops at the
// sink's next piece.
TYPED_TEST(FolderLeaseCut, AGetEndsAtItsNextPieceOnceTheLeaseIsFoundTaken) {
  auto generated = qm::testing::TestSource::generated(kObject);
  ASSERT_TRUE(this->destination_.transport().put_stream(blob_key(), generated, kObject));
  SlowSink sink;
  auto cut = cut_while(
      this->destination_,
      [&](auto& kept) -> SvcResult<void> {
        auto got = kept.get_to_sink(blob_key(), sink);
        if (!got) return std::unexpected(std::move(got.error()));
        return {};
      },
      [&] { return sink.moved(); });
  expect_lease_lost(cut.outcome);
  EXPECT_LT(cut.moved_after, kObject / 4) << "the get went on after the take-over";
  EXPECT_LT(cut.moved, kObject);
}

}  // namespace qm::backup::folder_lease_cut_test
