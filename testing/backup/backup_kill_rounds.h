// Backup runs killed at random moments: the engine driver backs a notebook
// of a few MiB up and is stopped with SIGKILL once it has entered a step
// picked at random (each step once before any twice), after a random delay,
// round after round. After every round the notebook is as it was (its files,
// its database's rows, its health findings) and every generation the
// destination lists is readable and verifies. Each round then ages what lease
// the dead run left by an hour, as time would; a last whole run succeeds and
// its reclaim leaves nothing of the layout that no generation names. The
// moments come from a seed printed at the start; QM_KILL_SEED replays one.
// The driver's temporary folder is the case's own, so what a killed run
// leaves there goes with the case.
//
// The including program defines QM_ENGINE_DRIVER (the driver's path) and
// links the backup engine and the notebook and process test kits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/verify.h"
#include "backup/format/lease.h"
#include "platform/clock.h"
#include "svc-file/bundle.h"
#include "svc-file/health.h"
#include "svc-file/migrations.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/program.h"

namespace qm::testing {

// A notebook of a few MiB, closed while the driver backs it up.
class KillNotebook : public UploadNotebook {
 public:
  KillNotebook() {
    {
      const NotebookBundle bundle = open_bundle();
      exec_sql(*bundle.connection(), run_notebook_sql());
    }
    for (const std::string& picture : run_pictures(1'500'000)) put_blob(picture);
    put(kAnswersKey, R"({"answers":{"q1":"yes"}})");
    put(kSettingsKey, R"({"theme":"day"})");
  }

  // What no backup may change: the bundle's files, the database's rows and
  // the health check's findings.
  struct State {
    std::map<std::string, std::string> files;
    std::vector<std::string> dump;
    std::vector<std::string> findings;
    friend bool operator==(const State&, const State&) = default;
  };
  State state() const {
    State state{bundle_source_files(root()), sqlite_dump(root() / "notebook.db"), {}};
    const NotebookBundle bundle = open_bundle();
    for (const HealthFinding& finding :
         health::run_checks(*bundle.connection(), bundle.blobs_dir(), migrations::kLatestVersion)) {
      state.findings.push_back(std::string(finding.check) +
                               (finding.critical ? " critical " : " ") + finding.detail);
    }
    return state;
  }
};

namespace backup_kill_rounds_detail {

// The driver on `argv`, `input` its first line of standard input, with
// `tmp` as its system temporary folder and its cache folder: a killed run
// leaves its snapshot's private folder in the work folder there, which the
// next run sweeps.
inline std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::string& input,
                                           const std::filesystem::path& tmp) {
  auto child = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::string>{{"TMPDIR", tmp.string()},
                                               {"XDG_CACHE_HOME", tmp.string()}});
  if (!input.empty()) child->write_line(input);
  return child;
}

// Rewrites the lease a dead run left as taken an hour ago.
template <class Reader>
void age_lease(Reader& reader) {
  auto& stored = destination_kind::stored_objects_of(reader);
  auto got = stored.get(lease::object_key());
  if (!got) return;  // none left
  const auto found = Lease::parse(*got);
  ASSERT_TRUE(found.has_value()) << "a lease that does not read";
  const auto hour_ago =
      static_cast<std::uint64_t>(unix_seconds(system_clock())) - Lease::kLifetimeSecs;
  const std::string body = Lease::to_json(found->run_id, hour_ago).value();
  ASSERT_TRUE(
      stored.put(lease::object_key(),
                 std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
}

// Every listed generation readable, and each verifies.
template <class Reader>
void generations_verify(Reader& reader) {
  auto listed = generations::list_with_unreadable(reader);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_TRUE(listed->unreadable.empty()) << listed->unreadable.front().reason;
  for (const auto& generation : listed->readable) {
    auto verified = verify::verify_generation(reader, generation.generation_id,
                                              destination_kind::naming_of(reader));
    EXPECT_TRUE(verified.has_value())
        << generation.generation_id.value_or("legacy") << ": " << verified.error().display();
  }
}

// Objects of the layout that no listed generation names.
template <class Reader>
std::vector<std::string> orphans(Reader& reader) {
  auto live = reclaim::collect_live_keys(reader, std::nullopt, destination_kind::naming_of(reader));
  if (!live) return {"the live keys: " + live.error().display()};
  auto listed = destination_kind::stored_objects_of(reader).list("");
  if (!listed) return {"the listing: " + listed.error().display()};
  std::vector<std::string> left;
  for (const ObjectMeta& meta : *listed) {
    if (reclaim::is_orphan(meta.key, *live)) left.push_back(meta.key);
  }
  return left;
}

}  // namespace backup_kill_rounds_detail

// Runs `rounds` killed backups of `notebook` with the driver's `argv` (and
// `input` on its standard input), reading the destination through `reader`.
template <class Reader>
void kill_backups(const KillNotebook& notebook, const std::vector<std::string>& argv,
                  const std::string& input, Reader& reader, int rounds) {
  using namespace backup_kill_rounds_detail;
  const KillNotebook::State before = notebook.state();
  const TempDir tmp;
  // One whole run: the time the kill delays are spread over.
  const auto started = std::chrono::steady_clock::now();
  {
    auto whole = start(argv, input, tmp.path());
    ASSERT_EQ(whole->wait(), 0) << whole->stderr_text();
  }
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  const unsigned seed = kill_seed();
  std::cout << "backup kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(0, whole_run.count() / 4);
  // The steps are dealt from a shuffled deck, so that the few rounds a case
  // affords never kill in one step twice while another was not tried.
  std::vector<backup_run::RunStep> deck;
  for (int round = 0; round < rounds; ++round) {
    if (deck.empty()) {
      for (int step = 0; step <= static_cast<int>(backup_run::RunStep::end); ++step) {
        deck.push_back(static_cast<backup_run::RunStep>(step));
      }
      std::shuffle(deck.begin(), deck.end(), random);
    }
    const backup_run::RunStep chosen = deck.back();
    deck.pop_back();
    const auto delay = std::chrono::microseconds(delay_us(random));
    SCOPED_TRACE("round " + std::to_string(round) + ": killed " + std::to_string(delay.count()) +
                 " us into " + std::string(backup_run::step_name(chosen)));
    {
      auto child = start(argv, input, tmp.path());
      const std::string awaited = "step " + std::string(backup_run::step_name(chosen));
      while (auto line = child->read_line()) {
        if (*line == awaited) break;
      }
      std::this_thread::sleep_for(delay);
    }  // killed with SIGKILL here, unless it had finished
    ASSERT_TRUE(notebook.state() == before) << "the notebook changed";
    generations_verify(reader);
    age_lease(reader);
  }
  {
    auto last = start(argv, input, tmp.path());
    ASSERT_EQ(last->wait(), 0) << last->stderr_text();
  }
  generations_verify(reader);
  EXPECT_EQ(orphans(reader), std::vector<std::string>{}) << "left behind by the killed runs";
  EXPECT_EQ(work_entries(tmp.path()), std::vector<std::string>{})
      << "the killed runs' working files";
  EXPECT_TRUE(notebook.state() == before) << "the notebook changed";
}

}  // namespace qm::testing
