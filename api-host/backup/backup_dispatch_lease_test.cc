// The commands that take a destination's lease besides the backup run (a
// restore, a generation delete, a rebuild of the reclaim watermark), when
// the lease's put writes it and then answers a time-out, as a store whose
// answer was lost does: the command fails as before, with no event, and
// leaves no lease of its own behind to refuse other programs for an hour;
// a lease another run put there just after is left as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/backup/backup_dispatch_delete_at.h"
#include "api-host/backup/backup_dispatch_reconcile_at.h"
#include "api-host/backup/backup_errors.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/restore_run.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/destination.h"
#include "platform/clock.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/object_text.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch::backup_dispatch_lease_test {

using testing::FolderDestination;
using testing::ScriptedDestination;
using testing::SealedFolderDestination;
using Member = testing::TransportMember;

// A failure as the front end reads it: step and message.
std::string said(const BackupCommandError& failure) {
  return std::string(step_word(failure.step)) + ": " + failure.message;
}

// The outcome of a command: "done", or its failure as said.
template <class Result>
std::string outcome(const Result& result) {
  return result ? "done" : said(result.error());
}

// The lease's body as it lies; none when it is missing.
template <class Destination>
std::optional<std::string> lease_text(Destination& destination) {
  auto body = destination.plain().get(lease::object_key());
  if (body) return std::string(body->begin(), body->end());
  if (body.error().template is<svc_error::DestinationObjectMissing>()) return std::nullopt;
  return "unread: " + body.error().debug();
}

template <class Destination>
class LeaseTakers : public testing::EngineCase<Destination> {
 protected:
  // Each command at `destination`, told as `said` tells it.
  struct Command {
    std::string name;
    std::function<std::string(Destination&)> run;
  };
  std::vector<Command> commands() {
    return {
        {"restore",
         [this](Destination& d) {
           auto restored = restore::run_restore(d.transport(), id_, this->own() / "restored");
           return restored ? "done" : said(svc_error_text(restored.error().error));
         }},
        {"delete",
         [this](Destination& d) { return outcome(delete_generation_at(d.transport(), id_)); }},
        {"rebuild",
         [](Destination& d) { return outcome(reconcile_reclaim_mark_at(d.transport())); }},
    };
  }

  const destination::GenerationId id_ = testing::generation_id(1);
  testing::LogCapture log_;
};

using Kinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                               ScriptedDestination<SealedFolderDestination>>;
TYPED_TEST_SUITE(LeaseTakers, Kinds);

TYPED_TEST(LeaseTakers, ALeaseWhosePutTimedOutGoesWhenTheCommandFails) {
  const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
  const std::string other = Lease::to_json("another-run", now).value();
  for (const auto& command : this->commands()) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(command.name + (replaced ? ", another run's lease put just after" : ""));
      auto destination = this->fresh();
      this->write(*destination, this->id_);
      this->write(*destination, testing::generation_id(2));
      this->log_.clear();
      // The lease's put is each command's first: it lands, then times out.
      auto& stored = destination->stored();
      const int put = stored.calls(Member::Put) + 1;
      stored.fail_after_call(Member::Put, put,
                             svc_error::DestinationUnavailable{"the request timed out"});
      std::optional<Lease> landed;
      stored.after_call(Member::Put, put, [&] {
        auto& plain = destination->plain();
        if (auto body = plain.get(lease::object_key())) landed = Lease::parse(*body);
        if (replaced) {
          ASSERT_TRUE(plain.put(lease::object_key(), testing::bytes_of(other)));
        }
      });

      EXPECT_EQ(command.run(*destination),
                "destination_unavailable: backup destination is unavailable: the request timed "
                "out");
      ASSERT_TRUE(landed) << "the lease's put wrote it";
      EXPECT_EQ(testing::leveled_events(this->log_, "quillmark.bundle_lifecycle"),
                std::vector<std::string>{});
      EXPECT_EQ(lease_text(*destination), replaced ? std::optional(other) : std::nullopt);
    }
  }
}

// A destination that tells its room refuses the lease for space: a delete
// and a rebuild say that they must first write their lease there, with the
// room it needs when it was short of bytes (a paired host at 0 bytes), and
// with no figures when it found no room for new files (its disk out of
// file entries); a restore, which only reads, goes on without it.
TYPED_TEST(LeaseTakers, ALeaseRefusedForSpaceIsToldAsTheWayOutItBlocks) {
  const struct Case {
    std::string_view name;
    svc_error::DestinationInsufficientSpace refusal;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"short of bytes",
       {151, 0},
       {{"restore", "done"},
        {"delete",
         "destination_space: the backup destination is full: deleting a generation first writes "
         "its lease there, which needs 151 bytes, and 0 are free. Free some space there, then "
         "delete again."},
        {"rebuild",
         "destination_space: the backup destination is full: rebuilding the reclaim mark first "
         "writes its lease there, which needs 151 bytes, and 0 are free. Free some space there, "
         "then rebuild it again."}}},
      {"short of file entries",
       {151, 1'048'576, svc_error::SpaceShortOf::file_entries},
       {{"restore", "done"},
        {"delete",
         "destination_space: the backup destination has no room for new files (its file system "
         "is out of file entries or was full when written): deleting a generation first writes "
         "its lease there. Free up space there, then delete again."},
        {"rebuild",
         "destination_space: the backup destination has no room for new files (its file system "
         "is out of file entries or was full when written): rebuilding the reclaim mark first "
         "writes its lease there. Free up space there, then rebuild it again."}}},
  };
  for (const Case& c : cases) {
    for (const auto& command : this->commands()) {
      SCOPED_TRACE(std::string(c.name) + ", " + command.name);
      std::filesystem::remove_all(this->own() / "restored");  // the last case's restore
      auto destination = this->fresh();
      this->write(*destination, this->id_);
      this->write(*destination, testing::generation_id(2));
      auto& stored = destination->stored();
      stored.fail_call(Member::Put, stored.calls(Member::Put) + 1, c.refusal);
      EXPECT_EQ(command.run(*destination), c.expected.at(command.name));
      EXPECT_EQ(lease_text(*destination), std::nullopt);
    }
  }
}

// Another run's lease put in place of the command's own just after the
// command took it, as a run that found it stale would: the delete and the
// rebuild read the lease again before their first write and stop there,
// writing nothing (the generation stays, the watermark is as it was) and
// leaving the other run's lease; the restore, which writes nothing at the
// destination, goes through.
TYPED_TEST(LeaseTakers, ACommandWhoseLeaseWasTakenWritesNothing) {
  const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
  const std::string other = Lease::to_json("another-run", now).value();
  const std::string lost =
      "write: backup failed during lease: the run's lease on the destination was lost to run "
      "another-run; the run stopped before its next write";
  const std::vector<std::string> expected = {"done", lost, lost};
  const auto commands = this->commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i].name);
    auto destination = this->fresh();
    this->write(*destination, this->id_);
    this->write(*destination, testing::generation_id(2));
    auto& plain = destination->plain();
    // Written by a run before the command, and compared after it.
    ASSERT_TRUE(plain.put(reclaim_mark::object_key(),
                          reclaim_mark::stored_bytes(ReclaimWatermark{1, 3, 2, 2})));
    // The lease's put is each command's first: another run's replaces it.
    auto& stored = destination->stored();
    stored.after_call(Member::Put, stored.calls(Member::Put) + 1, [&] {
      ASSERT_TRUE(plain.put(lease::object_key(), testing::bytes_of(other)));
    });

    EXPECT_EQ(commands[i].run(*destination), expected[i]);
    EXPECT_EQ(lease_text(*destination), std::optional(other));
    EXPECT_TRUE(plain.get(*destination::manifest_object_key(this->id_)).has_value())
        << "the generation stays";
    EXPECT_EQ(plain.get(reclaim_mark::object_key()).value(),
              reclaim_mark::stored_bytes(ReclaimWatermark{1, 3, 2, 2}))
        << "the watermark stays";
  }
}

// A delete whose reclaim deletes one object after another while the
// lease's clock moves 15 minutes at each (hours on a slow line): the
// reclaim keeps the lease as it goes, so another program that tries to
// take it at each delete is refused every time, and the delete completes.
TYPED_TEST(LeaseTakers, ADeleteWhoseReclaimOutlastsTheLeasesLifetimeKeepsIt) {
  auto destination = this->fresh();
  this->write(*destination, this->id_);
  this->write(*destination, testing::generation_id(2));
  for (int i = 0; i < 6; ++i) {
    const auto key = ObjectKey::parse("blobs/0" + std::to_string(i) + "/orphan").value();
    ASSERT_TRUE(destination->plain().put(key, testing::bytes_of("left by a killed run")));
  }
  // The watermark the reclaim checks its listing against.
  ASSERT_TRUE(reconcile_reclaim_mark_at(destination->transport()).has_value());
  testing::ManualClock clock(std::chrono::system_clock::now());
  auto& stored = destination->stored();
  int deletes = 0;
  std::vector<int> taken_at;  // the deletes at which the other program got the lease
  const int first = stored.calls(Member::Delete) + 1;
  for (int call = first; call < first + 64; ++call) {
    stored.before_call(Member::Delete, call, [&] {
      ++deletes;
      clock.advance(std::chrono::minutes(15));
      auto other = lease::acquire(destination->plain(), "another-program", clock);
      if (other || !other.error().template is<svc_error::DestinationLeaseHeld>()) {
        taken_at.push_back(deletes);
      }
    });
  }
  auto deleted =
      delete_generation_at(destination->transport(), this->id_, {&clock, std::chrono::minutes(10)});
  ASSERT_TRUE(deleted.has_value()) << said(deleted.error());
  EXPECT_GE(deletes, 8) << "the reclaim was not longer than the lease's lifetime";
  EXPECT_EQ(taken_at, std::vector<int>{}) << "the other program took the lease";
  EXPECT_EQ(lease_text(*destination), std::nullopt);
}

// Another run's lease put in place of the command's own while its reclaim
// deletes (a laptop that slept, another computer whose clock runs ahead),
// with the lease looked at before each request: the reclaim stops at its
// next request and deletes nothing more, the command answers the lease's
// failure with what it removed until then (the manifest and two orphans),
// and the other run's lease stays.
TYPED_TEST(LeaseTakers, ADeleteWhoseReclaimLosesItsLeaseStopsThere) {
  auto destination = this->fresh();
  this->write(*destination, this->id_);
  this->write(*destination, testing::generation_id(2));
  for (int i = 0; i < 6; ++i) {
    const auto key = ObjectKey::parse("blobs/0" + std::to_string(i) + "/orphan").value();
    ASSERT_TRUE(destination->plain().put(key, testing::bytes_of("left by a killed run")));
  }
  ASSERT_TRUE(reconcile_reclaim_mark_at(destination->transport()).has_value());
  const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
  const std::string other = Lease::to_json("another-run", now).value();
  auto& stored = destination->stored();
  // The manifest's delete comes first, then the reclaim's: the other run's
  // lease lands while the reclaim's second goes.
  const int planted_at = stored.calls(Member::Delete) + 3;
  stored.before_call(Member::Delete, planted_at, [&] {
    ASSERT_TRUE(destination->plain().put(lease::object_key(), testing::bytes_of(other)));
  });
  auto deleted = delete_generation_at(destination->transport(), this->id_,
                                      {&system_clock(), std::chrono::seconds(0)});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(said(deleted.error()),
            "write: backup generation '" + *this->id_ +
                "' was deleted, but reclaiming the objects only it used stopped after 3 "
                "object(s) were removed: backup failed during lease: the run's lease on the "
                "destination was lost to run another-run; the run stopped before its next write");
  EXPECT_EQ(stored.calls(Member::Delete), planted_at) << "a delete after the lease was lost";
  EXPECT_EQ(lease_text(*destination), std::optional(other));
  EXPECT_FALSE(destination->plain().get(*destination::manifest_object_key(this->id_)).has_value());
}

}  // namespace qm::backup_dispatch::backup_dispatch_lease_test
