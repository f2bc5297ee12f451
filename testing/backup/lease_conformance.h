// The run lease's cases, held against every transport: a typed suite over
// the same destination types as TransportConformance (transport_conformance.h)
// and instantiated beside it. A sealed destination runs the lease on its
// inner transport, as the engine does: the lease is never sealed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "testing/test_support.h"

namespace qm::testing {

template <class Destination>
class LeaseConformance : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kT0 = 1'800'000'000;

  auto& store() {
    if constexpr (requires { destination_.inner(); }) {
      return destination_.inner();
    } else {
      return destination_.transport();
    }
  }
  void at(std::uint64_t unix_secs) {
    clock_.set_utc(std::chrono::system_clock::time_point{} + std::chrono::seconds(unix_secs));
  }
  void clock_before_1970() { clock_.set_utc(utc(1969, 7, 20, 20, 17)); }

  void plant(std::string_view body) {
    auto put =
        store().put(lease::object_key(),
                    std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  void plant(std::string_view run_id, std::uint64_t acquired_at) {
    plant(Lease::to_json(run_id, acquired_at).value());
  }
  // The stored body, or "absent".
  std::string stored() {
    auto got = store().get(lease::object_key());
    if (!got) {
      EXPECT_TRUE(got.error().template is<svc_error::DestinationObjectMissing>())
          << got.error().debug();
      return "absent";
    }
    return {got->begin(), got->end()};
  }
  std::string body_of(std::string_view run_id, std::uint64_t acquired_at) {
    return Lease::to_json(run_id, acquired_at).value();
  }
  SvcResult<void> acquire(std::string_view run_id) {
    return lease::acquire(store(), run_id, clock_, self_);
  }
  SvcResult<void> refresh(std::string_view run_id) {
    return lease::refresh(store(), run_id, clock_, self_);
  }
  bool held_by_other(std::string_view run_id) {
    return lease::held_by_other(store(), run_id, clock_, self_);
  }
  // From now on this process is `self` (a computer and a process, and which
  // processes of that computer run).
  void as(LeaseHolder self) { self_ = std::move(self); }
  // Plants `body`, a lease that is no lease to "mine", and has "mine" take
  // it over; answers the take-over lines that audited (remote transports
  // audit each request beside them).
  std::vector<std::string> take_over(std::string_view body) {
    LogCapture log;
    plant(body);
    EXPECT_FALSE(held_by_other("mine"));
    EXPECT_TRUE(acquire("mine").has_value());
    std::vector<std::string> taken_over;
    for (const std::string& event : leveled_events(log, "quillmark.bundle_lifecycle")) {
      if (event.find("backup_lease_taken_over") != std::string::npos) taken_over.push_back(event);
    }
    return taken_over;
  }
  // The refusal of acquire by `run_id`, which must be DestinationLeaseHeld.
  svc_error::DestinationLeaseHeld refusal(std::string_view run_id) {
    auto taken = acquire(run_id);
    EXPECT_FALSE(taken.has_value());
    if (taken) return {};
    const auto* held = taken.error().template get<svc_error::DestinationLeaseHeld>();
    EXPECT_NE(held, nullptr) << taken.error().debug();
    return held ? *held : svc_error::DestinationLeaseHeld{};
  }

 private:
  Destination destination_;
  ManualClock clock_;
  // A writer that names no computer: the lease's bodies are then exactly
  // those of a writer that knows only the run and the time.
  LeaseHolder self_{std::nullopt, {1, 1}};
};

TYPED_TEST_SUITE_P(LeaseConformance);

TYPED_TEST_P(LeaseConformance, AnotherRunsLeaseLivesForAnHour) {
  const auto t0 = this->kT0;
  this->plant("other", t0);
  this->at(t0 + 3599);
  const auto held = this->refusal("mine");
  EXPECT_EQ(held.holder_run_id, "other");
  EXPECT_EQ(held.age_secs, 3599u);
  EXPECT_TRUE(this->held_by_other("mine"));
  EXPECT_EQ(this->stored(), this->body_of("other", t0));

  this->at(t0 + 3600);
  EXPECT_FALSE(this->held_by_other("mine"));
  ASSERT_TRUE(this->acquire("mine").has_value());
  EXPECT_EQ(this->stored(), R"({"run_id":"mine","acquired_at":1800003600})");
  EXPECT_FALSE(this->held_by_other("mine"));
  EXPECT_TRUE(this->held_by_other("other"));
}

TYPED_TEST_P(LeaseConformance, ALeaseInTheFutureIsLiveWithAgeZero) {
  this->plant("other", this->kT0 + 3600);
  this->at(this->kT0);
  const auto held = this->refusal("mine");
  EXPECT_EQ(held.age_secs, 0u);
  EXPECT_TRUE(this->held_by_other("mine"));
}

TYPED_TEST_P(LeaseConformance, TheRunsOwnLeaseIsRefreshedAtAnyAge) {
  for (const std::uint64_t age : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{86'400}}) {
    this->plant("mine", this->kT0 - age);
    this->at(this->kT0);
    EXPECT_FALSE(this->held_by_other("mine")) << age;
    ASSERT_TRUE(this->acquire("mine").has_value()) << age;
    EXPECT_EQ(this->stored(), this->body_of("mine", this->kT0)) << age;
  }
}

TYPED_TEST_P(LeaseConformance, AnUnreadableBodyIsNoLease) {
  const std::string_view bodies[] = {
      "not json",
      R"({"run_id":"other"})",
      R"({"run_id":"other","acquired_at":-1})",
      R"({"run_id":"other","acquired_at":1.5})",
  };
  this->at(this->kT0);
  for (const std::string_view body : bodies) {
    SCOPED_TRACE(body);
    this->plant(body);
    EXPECT_FALSE(this->held_by_other("mine"));
    ASSERT_TRUE(this->acquire("mine").has_value());
    EXPECT_EQ(this->stored(), this->body_of("mine", this->kT0));
    this->plant(body);
    lease::release(this->store(), "mine");
    EXPECT_EQ(this->stored(), "absent");
  }
  // Extra members leave a lease readable: this one is live.
  this->plant(R"({"note":[1,{"a":null}],"acquired_at":1800000000,"run_id":"other","x":"y"})");
  EXPECT_EQ(this->refusal("mine").holder_run_id, "other");
  EXPECT_TRUE(this->held_by_other("mine"));
}

TYPED_TEST_P(LeaseConformance, ReleaseDeletesOnlyItsOwnOrNoLease) {
  this->at(this->kT0);
  this->plant("other", this->kT0);
  lease::release(this->store(), "mine");
  EXPECT_EQ(this->stored(), this->body_of("other", this->kT0));

  // A stale lease of its own, and none at all, are both released quietly.
  this->plant("mine", 1);
  lease::release(this->store(), "mine");
  EXPECT_EQ(this->stored(), "absent");
  lease::release(this->store(), "mine");
  EXPECT_EQ(this->stored(), "absent");

  ASSERT_TRUE(this->acquire("mine").has_value());
  lease::release(this->store(), "mine");
  EXPECT_EQ(this->stored(), "absent");
  EXPECT_FALSE(this->held_by_other("other"));
}

// A clock before 1970 writes 0, and every lease of another run is live.
TYPED_TEST_P(LeaseConformance, AClockBefore1970) {
  this->clock_before_1970();
  ASSERT_TRUE(this->acquire("run \"one\"").has_value());
  EXPECT_EQ(this->stored(), R"({"run_id":"run \"one\"","acquired_at":0})");
  this->plant("other", this->kT0);
  EXPECT_EQ(this->refusal("mine").age_secs, 0u);
  EXPECT_TRUE(this->held_by_other("mine"));
}

// A lease of a process of this computer that is gone is no lease, at any
// age: the next run takes it over and says so. A lease of a process still
// running, of another computer, or that names no process, lives its hour.
TYPED_TEST_P(LeaseConformance, AGoneProcessOfThisComputerHoldsNoLease) {
  const auto t0 = this->kT0;
  // Here only the processes with an odd id run.
  const LeaseHolder self{"aaaa",
                         {11, 5},
                         [](const ProcessIdentity& p) { return p.pid % 2 == 1; },
                         [](std::string_view run) { return run == "mine"; }};
  const LeaseHolder gone{"aaaa", {20, 7}};
  const LeaseHolder running{"aaaa", {21, 7}};
  const LeaseHolder elsewhere{"bbbb", {20, 7}};
  this->as(self);
  this->at(t0 + 10);
  for (const LeaseHolder* holder : {&running, &elsewhere}) {
    SCOPED_TRACE(*holder->machine_id + " " + holder->process.tag());
    const std::string body = Lease::to_json("other", t0, *holder).value();
    this->plant(body);
    EXPECT_TRUE(this->held_by_other("mine"));
    EXPECT_EQ(this->refusal("mine").holder_run_id, "other");
    EXPECT_EQ(this->stored(), body);
  }
  this->plant("other", t0);  // a writer that named no process
  EXPECT_EQ(this->refusal("mine").holder_run_id, "other");

  const auto taken_over = this->take_over(Lease::to_json("other", t0, gone).value());
  EXPECT_EQ(this->stored(), R"({"run_id":"mine","acquired_at":1800000010,"machine_id":"aaaa",)"
                            R"("pid":11,"pid_started":5})");
  EXPECT_EQ(taken_over,
            (std::vector<std::string>{"INFO backup_lease_taken_over holder_run_id=other "
                                      "holder_pid=20 age_secs=10 run_id=mine"}));
  EXPECT_TRUE(this->held_by_other("other"));  // and the new one is live
}

// A lease of this very process whose run has ended (it could not delete
// it) is no lease either, and is taken over as a gone process's is; one of
// its live runs, of another process with the same id (reused) or of
// another computer lives its hour.
TYPED_TEST_P(LeaseConformance, AnEndedRunOfThisProcessHoldsNoLease) {
  const auto t0 = this->kT0;
  // Here every process runs; of this one, the runs "mine" and "working".
  const LeaseHolder self{"aaaa",
                         {11, 5},
                         [](const ProcessIdentity&) { return true; },
                         [](std::string_view run) { return run == "mine" || run == "working"; }};
  const LeaseHolder reused{"aaaa", {11, 6}};
  const LeaseHolder elsewhere{"bbbb", {11, 5}};
  this->as(self);
  this->at(t0 + 10);
  const struct {
    std::string name;
    std::string body;
  } held[] = {
      {"a live run", Lease::to_json("working", t0, self).value()},
      {"another process, the same id", Lease::to_json("ended", t0, reused).value()},
      {"another computer", Lease::to_json("ended", t0, elsewhere).value()},
  };
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    this->plant(c.body);
    EXPECT_TRUE(this->held_by_other("mine"));
    EXPECT_FALSE(this->refusal("mine").holder_run_id.empty());
    EXPECT_EQ(this->stored(), c.body);
  }

  const auto taken_over = this->take_over(Lease::to_json("ended", t0, self).value());
  EXPECT_EQ(this->stored(), R"({"run_id":"mine","acquired_at":1800000010,"machine_id":"aaaa",)"
                            R"("pid":11,"pid_started":5})");
  EXPECT_EQ(taken_over,
            (std::vector<std::string>{"INFO backup_lease_taken_over holder_run_id=ended "
                                      "holder_pid=11 age_secs=10 run_id=mine"}));
  EXPECT_TRUE(this->held_by_other("working"));  // "mine" is live
}

// A refresh rewrites only the run's own lease, at any age, with the time
// of the refresh and the stored form unchanged; another run's lease, live
// or stale, and no lease or an unreadable one, mean the run lost it: the
// refresh fails with the lease's error, naming what took its place, and
// writes nothing.
TYPED_TEST_P(LeaseConformance, ARefreshKeepsOnlyTheRunsOwnLease) {
  const auto t0 = this->kT0;
  for (const std::uint64_t age : {std::uint64_t{0}, std::uint64_t{3599}, std::uint64_t{7200}}) {
    this->plant("mine", t0 - age);
    this->at(t0);
    ASSERT_TRUE(this->refresh("mine").has_value()) << age;
    EXPECT_EQ(this->stored(), R"({"run_id":"mine","acquired_at":1800000000})") << age;
    EXPECT_TRUE(this->held_by_other("other")) << age;
  }
  struct Found {
    std::string body;  // "absent" for none
    std::string names;
  };
  const std::vector<Found> lost = {
      {this->body_of("other", t0), "to run other"},
      {this->body_of("other", t0 - 7200), "to run other"},
      {"absent", "no lease is there any more"},
      {"not json", "no lease is there any more"},
  };
  for (const Found& found : lost) {
    SCOPED_TRACE(found.body);
    if (found.body == "absent") {
      ASSERT_TRUE(this->store().delete_object(lease::object_key()).has_value());
    } else {
      this->plant(found.body);
    }
    this->at(t0 + 60);
    auto refreshed = this->refresh("mine");
    ASSERT_FALSE(refreshed.has_value());
    const auto* io = refreshed.error().template get<svc_error::BackupIo>();
    ASSERT_NE(io, nullptr) << refreshed.error().debug();
    EXPECT_EQ(io->step, "lease");
    EXPECT_NE(io->reason.find(found.names), std::string::npos) << io->reason;
    EXPECT_EQ(this->stored(), found.body) << "nothing written";
  }
}

REGISTER_TYPED_TEST_SUITE_P(LeaseConformance, AnotherRunsLeaseLivesForAnHour,
                            ALeaseInTheFutureIsLiveWithAgeZero, TheRunsOwnLeaseIsRefreshedAtAnyAge,
                            AnUnreadableBodyIsNoLease, ReleaseDeletesOnlyItsOwnOrNoLease,
                            AClockBefore1970, AGoneProcessOfThisComputerHoldsNoLease,
                            AnEndedRunOfThisProcessHoldsNoLease, ARefreshKeepsOnlyTheRunsOwnLease);

}  // namespace qm::testing
