// Two computers, each paired with one real quillmark-host, back up new
// large pictures at the same moment while the host's room above its margin
// fits one computer's pictures and not both: at most one run goes through,
// the others are refused for the destination's space with its figures
// (after a picture or two of theirs went up, or before), the margin holds,
// and every generation either computer lists restores. Afterwards each
// computer backs up again: at once when there is room, else once a delete
// of its own older generation frees it, with no file at the host removed
// by hand; a picture its failed run had put and had acknowledged is
// neither sent nor counted again. One computer's destination is encrypted.
//
// The host's storage lies on a small file system of the test's own; how
// the two runs interleave is left to the machine, so only the outcomes are
// asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/upload_record.h"
#include "backup/engine/verify.h"
#include "backup/format/envelope_transport.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"
#include "testing/small_filesystem.h"

namespace qm::testing::two_computers_host_test {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1'048'576;
// The two new pictures each computer backs up in the race, and the old one
// its first generation holds.
constexpr std::uint64_t kPicture = kMiB;
constexpr std::uint64_t kOldPicture = 2 * kMiB;
// The room above the margin when the race starts: one computer's new
// pictures with its database and a tenth more fit, both computers' do not.
constexpr std::uint64_t kRaceRoom = 3 * kMiB;
// The host's margin, as its answer to a space request says (checked).
constexpr std::uint64_t kMargin = 64 * kMiB;

// A pairing's details at the address `host` listens on now.
PairingDetails at(const HostProcess& host, const PairingDetails& details) {
  return PairingDetails::make(host.address(), details.pin(), details.shared_secret().clone())
      .value();
}

// A computer's transport to the host, under a destination id of its own
// (the work folder's records of deletes are kept by that id).
HostTransport transport_of(const PairingDetails& details, std::string destination_id) {
  auto tls = host_tls::pinned_config(details.pin());
  if (!tls) throw std::runtime_error(tls.error().debug());
  auto made = HostTransport::create(details.address(), details.shared_secret().clone(),
                                    std::move(destination_id), std::move(*tls));
  if (!made) throw std::runtime_error(made.error().debug());
  return std::move(*made);
}

// The figures of a refusal for the destination's space, or nothing.
template <class T>
std::optional<svc_error::DestinationInsufficientSpace> space_refusal(const SvcResult<T>& result) {
  if (result) return std::nullopt;
  const auto* space = result.error().template get<svc_error::DestinationInsufficientSpace>();
  if (space == nullptr) return std::nullopt;
  return *space;
}

// One computer: its notebook, its pairing with the host, the envelope over
// it when its destination is encrypted, and its record of acknowledged
// uploads.
class Computer {
  // Acts on the destination as the run sees it (the envelope when sealed),
  // bound to a run of its own as each command of the program is.
  template <class Act>
  auto on_destination(Act act) {
    host_.bind_run(name_ + "-run-" + std::to_string(++runs_));
    struct Unbind {
      const HostTransport& host;
      ~Unbind() { host.unbind_run(); }
    } unbind{host_};
    if (sealed_) return act(*sealed_);
    return act(host_);
  }

 public:
  Computer(const PairingDetails& details, const std::string& name, bool sealed, const fs::path& own)
      : name_(name),
        host_(transport_of(details, name)),
        records_(own / (name + "-uploads")),
        record_(records_, name, notebook_.notebook_id()) {
    if (!sealed) return;
    sealed_.emplace(host_, test_backup_key(), 65'536);
    host_.bind_run(name_ + "-declares");
    const auto declared =
        put_object(host_, encryption_declaration::object_key(), test_declaration());
    host_.unbind_run();
    if (!declared) throw std::runtime_error(declared.error().debug());
  }
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  RunNotebook& notebook() { return notebook_; }
  // The uploads this computer's failed runs put and had acknowledged.
  const backup_run::UploadRecord& record() const { return record_; }

  SvcResult<BackupRunOutcome> back_up(const backup_run::StepObserver& observer = {}) {
    return on_destination([&](auto& destination) {
      return backup_run::run_backup(notebook_.conn(), notebook_.root(), destination, observer,
                                    records_);
    });
  }

  // The generations listed, oldest first as their ids sort.
  std::vector<std::string> generations() {
    return on_destination([&](auto& destination) {
      std::vector<std::string> ids;
      const auto listing = generations::list_manifests(destination).value();
      for (const auto& listed : listing) {
        ids.push_back(listed.generation_id.value_or("legacy"));
      }
      std::ranges::sort(ids);
      return ids;
    });
  }

  // The failures of verifying each listed generation (none when all pass).
  std::vector<std::string> unrestorable() {
    const std::vector<std::string> listed = generations();
    return on_destination([&](auto& destination) {
      std::vector<std::string> failures;
      const ObjectNaming naming = destination_kind::naming_of(destination);
      for (const std::string& id : listed) {
        auto checked = verify::verify_generation(destination, id, naming);
        if (!checked) failures.push_back(id + ": " + checked.error().debug());
      }
      return failures;
    });
  }

  SvcResult<reclaim::GenerationDeleted> delete_generation(const std::string& id) {
    return on_destination(
        [&](auto& destination) { return reclaim::delete_generation(destination, id); });
  }

  // The paths of `generation`'s entries.
  std::vector<std::string> entries_of(const std::string& generation) {
    return on_destination([&](auto& destination) {
      std::vector<std::string> paths;
      const auto manifest = generations::read_manifest(destination, generation).value();
      for (const auto& entry : manifest.entries) {
        paths.push_back(entry.path);
      }
      return paths;
    });
  }

  std::pair<std::uint64_t, std::uint64_t> space() {
    return on_destination([&](auto&) { return host_.space().value(); });
  }

 private:
  std::string name_;
  int runs_ = 0;
  RunNotebook notebook_;
  HostTransport host_;
  std::optional<EnvelopeTransport<HostTransport&>> sealed_;
  fs::path records_;
  backup_run::UploadRecord record_;
};

// Holds the runs that reach their uploads until every one has, so that
// their pictures go up side by side; a run that never comes (it failed
// before) keeps the others waiting no longer than a few seconds.
class UploadsTogether {
 public:
  explicit UploadsTogether(std::size_t runs) : waiting_(runs) {}

  void arrive() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) all_.notify_all();
    all_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t waiting_;  // guarded by mutex_
};

bool holds(const std::vector<std::string>& paths, const std::string& path) {
  return std::ranges::find(paths, path) != paths.end();
}

// The most a run of `computer` may need, or send, once the pictures its
// failed runs had acknowledged are not counted: the others among
// `pictures`, its database files and 64 KiB for the small files.
std::uint64_t most_needed(Computer& computer, const std::vector<std::string>& pictures) {
  const auto acknowledged = computer.record().load();
  std::uint64_t bytes = 64 * 1024;
  for (const std::string& picture : pictures) {
    if (!acknowledged.contains(picture))
      bytes += fs::file_size(computer.notebook().root() / picture);
  }
  for (const char* file : {"notebook.db", "notebook.db-wal"}) {
    const fs::path path = computer.notebook().root() / file;
    if (fs::exists(path)) bytes += fs::file_size(path);
  }
  return bytes;
}

TEST(TwoComputersAtOneHost, NewPicturesBackedUpAtOnceThenEachComputerGetsThrough) {
  auto small = mount_small_filesystem(kMargin + 16 * kMiB);
  if (!small) GTEST_SKIP() << small.error();
  TempDir dir;
  fs::create_directory(dir / "tmp");
  ScopedEnv tmpdir("TMPDIR", (dir / "tmp").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  fs::create_directories(small->root() / "storage");
  const HostStart start{dir / "state", small->root() / "storage", {}};

  // Each pairing is claimed at a start of its own, as two computers pair
  // with one host on two days.
  std::unique_ptr<PairingDetails> first_pairing;
  {
    HostProcess first(start);
    ASSERT_TRUE(first.started());
    HostTransport claim = transport_of(first.details(), "claim");
    claim.bind_run("claim");
    const auto claimed = claim.space();
    ASSERT_TRUE(claimed.has_value()) << claimed.error().debug();
    first_pairing = std::make_unique<PairingDetails>(at(first, first.details()));
  }
  HostProcess host(start);
  ASSERT_TRUE(host.started());
  std::vector<std::unique_ptr<Computer>> computers;
  computers.push_back(
      std::make_unique<Computer>(at(host, *first_pairing), "computer-a", false, dir.path()));
  computers.push_back(std::make_unique<Computer>(host.details(), "computer-b", true, dir.path()));
  const std::uint64_t margin = computers.front()->space().second;
  ASSERT_EQ(margin, kMargin);

  // Each computer's older generation holds a picture its notebook has
  // since dropped; its newer one does not.
  std::vector<std::string> old_generations;
  for (std::size_t i = 0; i < computers.size(); ++i) {
    Computer& computer = *computers[i];
    const std::string old_key =
        computer.notebook().put_blob(TestSource::generated_text(kOldPicture + i));
    auto older = computer.back_up();
    ASSERT_TRUE(older.has_value()) << older.error().debug();
    old_generations.push_back(older->generation_id.value());
    fs::remove(computer.notebook().root() / old_key);
    auto newer = computer.back_up();
    ASSERT_TRUE(newer.has_value()) << newer.error().debug();
  }

  // The race: each notebook gains two pictures of its own and both back up
  // at once, into room for one computer's, their uploads side by side.
  ASSERT_TRUE(small->fill());
  ASSERT_TRUE(small->leave(margin + kRaceRoom));
  std::vector<std::vector<std::string>> pictures(computers.size());
  for (std::size_t i = 0; i < computers.size(); ++i) {
    for (std::uint64_t n = 0; n < 2; ++n) {
      pictures[i].push_back(
          computers[i]->notebook().put_blob(TestSource::generated_text(kPicture + 2 * i + n)));
    }
  }
  const std::uint64_t before_race = small->available();
  std::vector<std::optional<SvcResult<BackupRunOutcome>>> ran(computers.size());
  {
    std::latch ready(static_cast<std::ptrdiff_t>(computers.size()));
    UploadsTogether uploads(computers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < computers.size(); ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        ran[i] = computers[i]->back_up([&](backup_run::RunStep step) {
          if (step == backup_run::RunStep::bundle_files) uploads.arrive();
        });
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  // At most one got through; every failure is the destination's space,
  // with its figures; the margin holds; whatever either computer lists
  // restores, and nothing of a failed run is listed.
  std::string race;
  for (std::size_t i = 0; i < computers.size(); ++i) {
    const auto& result = ran[i].value();
    race += "; computer " + std::to_string(i) + ": " +
            (result ? "through" : result.error().debug()) + ", " +
            std::to_string(computers[i]->record().load().size()) + " acknowledged";
  }
  SCOPED_TRACE("the race" + race);
  std::size_t through = 0;
  for (std::size_t i = 0; i < computers.size(); ++i) {
    const auto& result = ran[i].value();
    if (result) {
      ++through;
      continue;
    }
    const auto refusal = space_refusal(result);
    ASSERT_TRUE(refusal.has_value()) << result.error().debug();
    EXPECT_GT(refusal->required, refusal->available);
  }
  EXPECT_LE(through, 1u) << "both computers' pictures went up into room for one's";
  EXPECT_GE(small->available(), margin) << "the host passed its margin";
  EXPECT_LT(before_race - small->available(), 4 * kPicture);
  for (std::size_t i = 0; i < computers.size(); ++i) {
    EXPECT_EQ(computers[i]->unrestorable(), std::vector<std::string>{});
    EXPECT_EQ(computers[i]->generations().size(), ran[i].value() ? 3u : 2u);
  }

  // Then each computer backs up again, in turn: once the other's run is
  // done, or, refused for space, once it has deleted its own older
  // generation. Until such a delete, a picture its failed run had put and
  // had acknowledged is neither counted nor sent again; the delete's
  // reclaim takes such pictures too, as objects no generation names.
  for (std::size_t i = 0; i < computers.size(); ++i) {
    SCOPED_TRACE("computer " + std::to_string(i));
    Computer& computer = *computers[i];
    const std::uint64_t most = most_needed(computer, pictures[i]);
    auto again = computer.back_up();
    if (again) {
      EXPECT_LE(again->bytes_written, most) << "sent again what went up before";
    } else {
      const auto refusal = space_refusal(again);
      ASSERT_TRUE(refusal.has_value()) << again.error().debug();
      EXPECT_LE(refusal->required, most + most / 10) << "counted again what went up before";
      auto deleted = computer.delete_generation(old_generations[i]);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
      ASSERT_TRUE(deleted->reclaim.has_value()) << deleted->reclaim.error().debug();
      EXPECT_GE(deleted->reclaim->bytes_reclaimed, kOldPicture);
      again = computer.back_up();
    }
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_FALSE(fs::exists(computer.record().file())) << "the record outlived the success";
    const auto entries = computer.entries_of(again->generation_id.value());
    for (const std::string& picture : pictures[i]) EXPECT_TRUE(holds(entries, picture)) << picture;
    EXPECT_GE(small->available(), margin) << "the host passed its margin";
  }
  for (const auto& computer : computers) {
    EXPECT_EQ(computer->unrestorable(), std::vector<std::string>{});
  }
}

}  // namespace qm::testing::two_computers_host_test
