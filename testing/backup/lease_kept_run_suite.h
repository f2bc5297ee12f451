// A backup run's and a restore's lease kept while one object's put or get
// lasts longer than the lease lives, written once for both remote kinds: a
// picture goes up or comes down through a relay at 256 KiB/s
// (pacing_relay.h) while the lease runs on a clock 1800 times as fast as the
// real one, so that its hour lasts 2 s, its refresh is due every 300 s (a
// sixth of a real second) and the picture's single transfer lasts one and a
// half lifetimes. Instantiate with a link
// (moto_destination.h's MotoBehindRelay, host_destination.h's
// HostBehindRelay):
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Moto, LeaseKeptRun, MotoBehindRelay);
//
// The programs that instantiate it link the backup engine and the notebook
// test kit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/generations.h"
#include "backup/engine/restore_run.h"
#include "backup/format/lease.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/pacing_relay.h"
#include "testing/backup/streams.h"

namespace qm::testing {

// Real time run `kFactor` times as fast, from the moment it is made.
class FastClock final : public Clock {
 public:
  static constexpr int kFactor = 1800;

  std::chrono::system_clock::time_point now_utc() const override {
    return utc_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return steady_ + elapsed();
  }

 private:
  std::chrono::steady_clock::duration elapsed() const {
    return (std::chrono::steady_clock::now() - steady_) * kFactor;
  }
  const std::chrono::system_clock::time_point utc_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

template <class Link>
class LeaseKeptRun : public DestinationCase<Link, RunNotebook> {
 protected:
  static constexpr std::uint64_t kLine = 256 * 1'024;

  // The lease refreshed every 300 s of the fast clock, looked at every 10 ms
  // while an object moves: a refresh has more than a real second and a half
  // to land, however busy the machine.
  LeaseTiming timing(std::chrono::seconds refresh_every = std::chrono::seconds(300)) const {
    return {&clock_, refresh_every, std::chrono::milliseconds(10)};
  }
  const FastClock& clock() const { return clock_; }

 private:
  FastClock clock_;
};

TYPED_TEST_SUITE_P(LeaseKeptRun);

// Another program looking at a destination's lease every 50 ms while
// `active` answers true, from a thread of its own: when it found no live
// lease of another run, and over what span of the fast clock it looked.
template <class Store>
class LeaseWatcher {
 public:
  LeaseWatcher(Store& store, const Clock& clock, std::function<bool()> active)
      : store_(store), clock_(clock), active_(std::move(active)), thread_([this] { watch(); }) {}
  LeaseWatcher(const LeaseWatcher&) = delete;
  LeaseWatcher& operator=(const LeaseWatcher&) = delete;
  ~LeaseWatcher() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop: the fast clock's seconds at which the lease was free, and
  // the seconds between the first look and the last.
  const std::vector<std::uint64_t>& free_at() const { return free_at_; }
  std::uint64_t span() const { return last_ - first_; }

 private:
  void watch() {
    while (!done_) {
      if (active_()) {
        const auto now = static_cast<std::uint64_t>(unix_seconds(clock_));
        const bool held = lease::held_by_other(store_, "another-program", clock_);
        if (!held && active_()) free_at_.push_back(now);
        if (first_ == 0) first_ = now;
        last_ = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Store& store_;
  const Clock& clock_;
  const std::function<bool()> active_;
  std::atomic<bool> done_ = false;
  std::vector<std::uint64_t> free_at_;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  std::thread thread_;
};

// The run's picture takes 3 s to go up, one and a half of the lease's
// lifetimes, and its snapshot more than half of one: another program that
// looks at the lease every 50 ms from when a quarter of the picture is
// through the relay to the end of the uploads finds it live each time, and
// the run completes. (It starts there, not at the step: the steps before
// take the time a busy machine gives them, and the step's own refresh
// comes after the step is entered.)
TYPED_TEST_P(LeaseKeptRun, KeepsItsLeaseWhileOnePutOutlastsItsLifetime) {
  using backup_run::RunStep;
  this->notebook().put_blob(TestSource::generated_text(3 * this->kLine));
  TypeParam link({this->kLine, 0}, TypeParam::product_limits());
  std::atomic<bool> uploading = false;
  LeaseWatcher other(link.direct(), this->clock(), [&] {
    return uploading && link.relay().most_carried().up >= this->kLine * 3 / 4;
  });
  const auto observer = [&](RunStep step) {
    if (step == RunStep::bundle_files) uploading = true;
    if (step == RunStep::created_at) uploading = false;
  };
  auto outcome = backup_run::run_backup(this->notebook().conn(), this->notebook().root(),
                                        link.transport(), observer, {}, this->timing());
  other.stop();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_TRUE(other.free_at().empty())
      << "the lease was free at " << ::testing::PrintToString(other.free_at());
  EXPECT_GT(other.span(), Lease::kLifetimeSecs) << "the uploads were not long";
  EXPECT_GE(link.relay().most_carried().up, 3 * this->kLine);
}

// The same for a restore, whose picture takes 3 s to come down: the lease
// is live at every look from when a quarter of it has come down to the end
// of the fetches, and the picture is restored.
TYPED_TEST_P(LeaseKeptRun, KeepsItsLeaseWhileOneGetOutlastsItsLifetime) {
  const std::string picture = TestSource::generated_text(3 * this->kLine);
  this->notebook().put_blob(picture);
  TypeParam link({0, this->kLine}, TypeParam::product_limits());
  auto backed_up = backup_run::run_backup(this->notebook().conn(), this->notebook().root(),
                                          link.transport(), {}, {}, this->timing());
  ASSERT_TRUE(backed_up.has_value()) << backed_up.error().debug();
  // From when a quarter of the picture has come down on a connection of
  // the restore's fetches.
  std::atomic<bool> fetching = false;
  std::atomic<std::size_t> before_fetch = 0;  // the connections before the fetches
  LeaseWatcher other(link.direct(), this->clock(), [&] {
    if (!fetching) return false;
    const std::vector<Carried> carried = link.relay().carried();
    for (std::size_t i = before_fetch; i < carried.size(); ++i) {
      if (carried[i].down >= this->kLine * 3 / 4) return true;
    }
    return false;
  });
  const auto observer = [&](restore::RestoreStep step) {
    if (step == restore::RestoreStep::fetch) {
      before_fetch = link.relay().carried().size();
      fetching = true;
    }
    if (step == restore::RestoreStep::replica_check) fetching = false;
  };
  const std::filesystem::path restored = this->own() / "restored";
  auto placed = restore::run_restore(link.transport(), backed_up->generation_id, restored, observer,
                                     this->timing());
  other.stop();
  ASSERT_TRUE(placed.has_value()) << placed.error().error.debug();
  EXPECT_TRUE(other.free_at().empty())
      << "the lease was free at " << ::testing::PrintToString(other.free_at());
  EXPECT_GT(other.span(), Lease::kLifetimeSecs) << "the fetches were not long";
  EXPECT_GE(link.relay().most_carried().down, 3 * this->kLine);
  EXPECT_TRUE(bundle_source_files(restored) == this->notebook().source_files())
      << "the restored files are not the notebook's";
}

// Another run's lease put in place of the run's own while its picture goes
// up (half a second of it through the relay): the run stops among its bundle
// files, before its snapshot and its manifest, with the lease's error;
// nothing of it is listed and the other run's lease stays. The picture's
// put itself is cut once the run's keeper finds the other lease, at its
// next piece: what crosses the line after the take-over is what went up
// until the keeper's next refresh, well under the picture's size, and the
// picture never reaches the store whole. The lease has no conditional
// write, so a refresh of the run that read its own lease just before the
// other's put lands after it and wins: here the run refreshes every 1800 s
// (a real second, an eighth of the picture's put), and the other program
// puts its lease again until it stays for longer than a refresh takes; the
// bytes after the take-over count from its last put.
TYPED_TEST_P(LeaseKeptRun, StopsBeforeItsManifestWhenItsLeaseIsTakenDuringAPut) {
  using backup_run::RunStep;
  const std::uint64_t picture = 8 * this->kLine;
  this->notebook().put_blob(TestSource::generated_text(picture));
  TypeParam link({this->kLine, 0}, TypeParam::product_limits());
  std::vector<std::string> steps;
  std::thread other;
  std::atomic<std::uint64_t> up_at_take = 0;  // what the line had carried up then
  const auto observer = [&](RunStep step) {
    steps.emplace_back(backup_run::step_name(step));
    if (step != RunStep::bundle_files) return;
    other = std::thread([&] {
      // Half a second of the picture on its way: its put is under way.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (link.relay().most_carried().up < this->kLine / 2 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(link.relay().most_carried().up, this->kLine / 2) << "the picture never went up";
      for (int tries = 0; tries < 5; ++tries) {
        auto body =
            Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(this->clock())));
        ASSERT_TRUE(body.has_value());
        up_at_take = link.relay().most_carried().up;
        auto put = link.direct().put(lease::object_key(), backup_run::bytes_of(*body));
        ASSERT_TRUE(put.has_value()) << put.error().debug();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto held = link.direct().get(lease::object_key());
        if (held && Lease::parse(*held) && Lease::parse(*held)->run_id == "another-run") return;
      }
      ADD_FAILURE() << "the other run's lease never stayed";
    });
  };
  auto outcome =
      backup_run::run_backup(this->notebook().conn(), this->notebook().root(), link.transport(),
                             observer, {}, this->timing(std::chrono::seconds(1800)));
  if (other.joinable()) other.join();
  ASSERT_FALSE(outcome.has_value());
  const auto* lost = outcome.error().template get<svc_error::BackupIo>();
  ASSERT_NE(lost, nullptr) << outcome.error().debug();
  EXPECT_EQ(lost->step, "lease");
  EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
  EXPECT_EQ(steps.back(), "end");
  EXPECT_EQ(steps.at(steps.size() - 2), "bundle_files") << "the run went on past its uploads";
  const std::uint64_t up = link.relay().most_carried().up;
  EXPECT_LT(up - up_at_take, picture / 2)
      << "the picture's put went on after the take-over: " << up_at_take << " bytes up then, " << up
      << " in all";
  EXPECT_LT(up, picture) << "the picture went up whole";
  auto listed = generations::list_with_unreadable(link.direct());
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_TRUE(listed->readable.empty() && listed->unreadable.empty());
  auto left = link.direct().get(lease::object_key());
  ASSERT_TRUE(left.has_value()) << left.error().debug();
  EXPECT_EQ(Lease::parse(*left)->run_id, "another-run") << "the other run's lease stays";
}

REGISTER_TYPED_TEST_SUITE_P(LeaseKeptRun, KeepsItsLeaseWhileOnePutOutlastsItsLifetime,
                            KeepsItsLeaseWhileOneGetOutlastsItsLifetime,
                            StopsBeforeItsManifestWhenItsLeaseIsTakenDuringAPut);

}  // namespace qm::testing
