// The real program killed with SIGKILL at random moments of every operation
// that writes to a backup destination or near the notebook: a backup to a
// plain folder, to an encrypted folder and to an encrypted paired host, a
// restore, a generation's deletion, a passphrase change and the
// confirmation of encryption. After each kill the program starts again and
// what the killed one left is looked for (testing/backup/crash_case.h).
// The moments come from a seed printed at the start; QM_KILL_SEED replays
// it. Each operation runs QM_KILL_ROUNDS rounds (2 unless set; 40 for the
// long run). The moments that must hold in every run are named ones, in
// crash_moments_keyring_hooks_test.cc.
//
// Runs under the Secret Service fixture: a restarted program opens an
// encrypted destination by itself from the keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/backup/crash_case.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/test_support.h"

namespace qm::desktop::crash_leftovers_keyring_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;
using testing::crash_case::kPassphrases;
using testing::crash_case::Place;
using Clock = std::chrono::steady_clock;

int rounds_per_operation() {
  const char* given = std::getenv("QM_KILL_ROUNDS");
  return given ? std::max(1, std::atoi(given)) : 2;
}

// How one operation went in all its rounds.
struct Tally {
  int rounds = 0;
  int completed = 0;  // the work was done before the kill
};

class CrashLeftovers : public testing::crash_case::CrashCase {
 protected:
  ~CrashLeftovers() override {
    std::cout << "kill seed " << seed_ << " (QM_KILL_SEED replays it)\n";
    for (const auto& [op, tally] : tallies_) {
      std::cout << op << ": " << tally.rounds << " kills, " << tally.completed
                << " after the work was done\n";
    }
  }

  // `rounds` kills of the call `send` makes, each at a random moment of the
  // time `whole` one takes; `done` tells, after the kill, whether the work
  // was done; then `after` checks with the program started again.
  void kill_rounds(const std::string& op, Clock::duration whole,
                   const std::function<void(Headless&, int)>& send,
                   const std::function<bool(int)>& done,
                   const std::function<void(Headless&, int)>& after, bool notebook_open = true) {
    Tally& tally = tallies_[op];
    std::uniform_int_distribution<std::int64_t> delay_us(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 5 / 4);
    for (int round = 0; round < rounds_; ++round) {
      SCOPED_TRACE(op + " round " + std::to_string(round));
      {
        auto app = notebook_open ? start_open() : start();
        send(*app, round);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random_)));
      }  // killed with SIGKILL here, unless it had finished
      ++tally.rounds;
      if (done(round)) ++tally.completed;
      auto app = start_open();
      after(*app, round);
      finish(app);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // The time one call takes, answered.
  static Clock::duration timed(Headless& app, const std::string& cmd, const Json& args) {
    const auto started = Clock::now();
    const Json answer = app.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return Clock::now() - started;
  }

  // ---- the operations ------------------------------------------------------

  void backups(const Place& place) {
    auto app = start_open();
    const Clock::duration whole = timed(*app, "back_up_now", destination_req(place));
    std::size_t before = generations(*app, place).size();
    finish(app);
    kill_rounds(
        "back_up_now " + place.name, whole,
        [&](Headless& a, int) { a.send("back_up_now", destination_req(place)); },
        [&](int) {
          auto look = start();
          const std::size_t now = generations(*look, place).size();
          finish(look);
          const bool grew = now > before;
          before = now + 1;  // the check's own backup follows
          return grew;
        },
        [&](Headless& a, int) { check_after_kill(a, place); });
    app = start_open();
    check_restores_equal(*app, place);
    finish(app);
  }

  void restores(const Place& place) {
    auto app = start_open();
    const std::string id = generations(*app, place).back();
    auto restore_req = [&](const fs::path& parent) {
      return destination_req(
          place,
          {{"generation_id", id}, {"into_parent_dir", parent.string()}, {"folder_name", "Trip"}});
    };
    const fs::path first = restores_ / "timed";
    fs::create_directories(first);
    const Clock::duration whole = timed(*app, "restore_backup_generation", restore_req(first));
    fs::remove_all(first);
    finish(app);
    auto parent_of = [&](int round) { return restores_ / ("round-" + std::to_string(round)); };
    kill_rounds(
        "restore_backup_generation", whole,
        [&](Headless& a, int round) {
          fs::create_directories(parent_of(round));
          a.send("restore_backup_generation", restore_req(parent_of(round)));
        },
        [&](int round) { return fs::exists(parent_of(round) / "Trip.quillmark"); },
        [&](Headless& a, int round) {
          check_after_kill(a, place);
          // The chosen folder holds the whole notebook or nothing; a restore
          // into it now runs at once.
          std::vector<std::string> names = testing::names_in(parent_of(round));
          if (!names.empty()) {
            EXPECT_EQ(names, std::vector<std::string>{"Trip.quillmark"});
            a.ok("open_notebook", req({{"path", (parent_of(round) / "Trip.quillmark").string()}}));
            EXPECT_EQ(testing::read_back(a, root_), shown_);
            testing::open_root(a, trip_);
            fs::remove_all(parent_of(round) / "Trip.quillmark");
          }
          EXPECT_TRUE(
              a.call("restore_backup_generation", restore_req(parent_of(round))).contains("ok"));
          fs::remove_all(parent_of(round));
        },
        false);
  }

  void deletions(const Place& place) {
    auto app = start_open();
    back_up(*app, place);
    std::vector<std::string> ids = generations(*app, place);
    const Clock::duration whole = timed(*app, "delete_backup_generation",
                                        destination_req(place, {{"generation_id", ids.front()}}));
    back_up(*app, place);
    finish(app);
    std::string doomed;
    kill_rounds(
        "delete_backup_generation", whole,
        [&](Headless& a, int) {
          doomed = generations(a, place).front();
          a.send("delete_backup_generation", destination_req(place, {{"generation_id", doomed}}));
        },
        [&](int) {
          auto look = start();
          const std::vector<std::string> now = generations(*look, place);
          finish(look);
          return std::find(now.begin(), now.end(), doomed) == now.end();
        },
        [&](Headless& a, int) {
          check_after_kill(a, place);  // and its backup gives the next round a generation
          const std::vector<std::string> now = generations(a, place);
          ASSERT_GE(now.size(), 2u);
          const Json deleted = a.call("delete_backup_generation",
                                      destination_req(place, {{"generation_id", now.front()}}));
          ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
          EXPECT_EQ(deleted["ok"]["reclaim_refused_stale_listing"], false) << deleted.dump();
          back_up(a, place);
        });
  }

  void rotations(const Place& place) {
    // Which passphrase opens the destination now.
    std::size_t current = 0;
    auto rotate_req = [&](std::size_t from) {
      return destination_req(place, {{"current_passphrase", kPassphrases[from]},
                                     {"new_passphrase", kPassphrases[1 - from]}});
    };
    auto app = start_open();
    const Clock::duration whole = timed(*app, "rotate_backup_passphrase", rotate_req(current));
    current = 1;
    finish(app);
    kill_rounds(
        "rotate_backup_passphrase", whole,
        [&](Headless& a, int) { a.send("rotate_backup_passphrase", rotate_req(current)); },
        [&](int) {
          // The old passphrase or the new one opens it: whichever does is
          // the current one.
          auto look = start();
          bool rotated = false;
          const Json old_one =
              look->call("unlock_backup_destination",
                         destination_req(place, {{"passphrase", kPassphrases[current]}}));
          if (!old_one.contains("ok")) {
            const Json new_one =
                look->call("unlock_backup_destination",
                           destination_req(place, {{"passphrase", kPassphrases[1 - current]}}));
            EXPECT_TRUE(new_one.contains("ok")) << old_one.dump() << new_one.dump();
            current = 1 - current;
            rotated = true;
          }
          finish(look);
          return rotated;
        },
        [&](Headless& a, int) { check_after_kill(a, place); });
  }

  void confirmations() {
    auto confirm_req = [&](const Place& place, const std::string& code) {
      return Json{{"req", {{"destination", place.reference}, {"transcribed", code}}},
                  {"passphrase", kPassphrases[0]}};
    };
    auto begin = [&](Headless& a, const Place& place) {
      const Json begun = a.ok("begin_backup_encryption",
                              destination_req(place, {{"passphrase", kPassphrases[0]}}));
      return begun.value("rendered", "");
    };
    Clock::duration whole{};
    {
      Place place = folder_place("confirm-timed", false);
      auto app = start_open();
      whole = timed(*app, "confirm_backup_encryption", confirm_req(place, begin(*app, place)));
      finish(app);
    }
    std::vector<Place> places;
    kill_rounds(
        "confirm_backup_encryption", whole,
        [&](Headless& a, int round) {
          places.push_back(folder_place("confirm-" + std::to_string(round), false));
          a.send("confirm_backup_encryption", confirm_req(places.back(), begin(a, places.back())));
        },
        [&](int) {
          auto look = start();
          const Json state = look->ok("backup_encryption_state", destination_req(places.back()));
          finish(look);
          places.back().sealed = state.value("encrypted", false);
          return places.back().sealed;
        },
        [&](Headless& a, int) {
          // An encrypted destination whose passphrase the killed program
          // did not get to remember opens with it.
          Place& place = places.back();
          const Json run = a.call("back_up_now", destination_req(place));
          if (!run.contains("ok")) {
            EXPECT_EQ(run["err"]["step"], "destination_locked") << run.dump();
            EXPECT_TRUE(a.call("unlock_backup_destination",
                               destination_req(place, {{"passphrase", kPassphrases[0]}}))
                            .contains("ok"));
          }
          check_after_kill(a, place);
        });
  }

  const int rounds_ = rounds_per_operation();
  const unsigned seed_ = testing::kill_seed();
  std::mt19937 random_{seed_};
  std::map<std::string, Tally> tallies_;
};

TEST_F(CrashLeftovers, AKilledOperationLeavesNothingBehind) {
  std::cout << "kill seed " << seed_ << ", " << rounds_ << " rounds per operation\n";
  SCOPED_TRACE("seed " + std::to_string(seed_));
  made();
  {
    SCOPED_TRACE("plain folder");
    const Place plain = folder_place("plain", false);
    backups(plain);
    restores(plain);
    deletions(plain);
  }
  {
    SCOPED_TRACE("encrypted folder");
    const Place sealed = folder_place("sealed", true);
    backups(sealed);
    rotations(sealed);
  }
  {
    SCOPED_TRACE("paired host");
    const Place host = host_place();
    backups(host);
  }
  SCOPED_TRACE("confirming encryption");
  confirmations();
}

}  // namespace qm::desktop::crash_leftovers_keyring_test
