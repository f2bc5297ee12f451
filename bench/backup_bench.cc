// What a backup and a restore cost on a generated notebook, beside restic
// doing the same to the same folder (bench/backup_bench_notebook.h: about
// nine tenths blobs of random bytes, attachments and photos, the rest pages
// of rich text).
//
// For each mode, a plain folder destination and then a sealed one, each
// repetition starts from an empty destination and a just-initialised
// restic repository and runs four scenarios, our side and restic's
// alternately (the side that goes first turns from one repetition to the
// next):
//   1. the first backup;
//   2. a second backup, nothing changed;
//   3. a backup after 1% of the blobs were replaced by new ones;
//   4. a restore of the newest generation into an empty folder (ours: the
//      restore command's, restore::run_restore: under the destination's
//      lease, the manifest read, every object through
//      restore::fetch_to_spool into a staging folder beside it, the replica
//      check, then the one rename that publishes it; restic: `restore
//      latest --target`).
// Every timed call, a side or a floor, starts after a sync, so that none
// pays for the writes another left dirty. Both sides are child processes:
// ours the engine driver (built beside this program), restic from PATH with
// its cache in the run's folder and its password in its environment. Each is timed from its spawn
// to its end and measured by its peak resident set: ours as the driver reads its own (VmHWM),
// restic's by wait4 (bench/backup_bench_child.h). The table per mode gives, per scenario, the
// median and p95 of both sides and their ratios (the goal: ours at most restic's at the median),
// MB/s of the bundle's bytes, both peaks (the goal: ours at most 128 MiB), the bytes the
// destination and the repository grew by (for a restore: the bytes
// restored), then the median and p95 of each of our steps ("step <name>"
// lines of the driver) beside those of its floor, measured in the same
// repetition (bench/backup_bench_floors.h), and the goal at the median:
//   snapshot        <= 1.5x sqlite3 `.backup` + fsync, with the shell
//                   taking the snapshot's own steps beside it
//   source_check    beside sqlite3 quick_check (no goal of its own)
//   verify_reclaim  <= 1.0x one read of the snapshot's bytes, with the
//                   sqlite3 integrity and foreign-key checks beside it
//   sealed bundle_files <= 1.2x (the cipher over the files + the plain
//                   run's bundle_files); sealed fetch likewise for opening;
//   bundle_files, fetch  beside a durable copy of each file;
//   replica_check   beside the sqlite3 integrity and foreign-key checks;
// and last the whole run beside the floors of the steps it must take,
// summed repetition by repetition, and those summed floors beside restic:
// where they alone come to more than restic's run, no work on ours can
// meet the 1.0x goal while it keeps those steps.
//
//   qm_backup_bench [--mib=1024] [--repetitions=5] [--seed=1]
//
// Everything lives in a temporary folder under TMPDIR, which the children
// get as theirs too: put TMPDIR on the disk to measure.
#include "bench/backup_bench.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/encryption_declaration.h"
#include "backup/transport/folder_transport.h"
#include "bench/backup_bench_child.h"
#include "bench/backup_bench_floors.h"
#include "bench/backup_bench_notebook.h"
#include "bench/bench_main.h"
#include "testing/backup/written_generation.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMemoryGoalMiB = 128;
// The chunk size the engine driver seals with.
constexpr std::uint32_t kSealedChunk = 65'536;
constexpr double kSnapshotGoal = 1.5;
constexpr double kSealingGoal = 1.2;
constexpr double kVerifyGoal = 1.0;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  std::uint64_t mib = 1024;
  int repetitions = 5;
  std::uint64_t seed = 1;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
      if (!arg.starts_with(name)) return std::nullopt;
      return std::stoull(std::string(arg.substr(name.size())));
    };
    if (auto mib = number("--mib=")) {
      options.mib = *mib;
    } else if (auto repetitions = number("--repetitions=")) {
      options.repetitions = static_cast<int>(*repetitions);
    } else if (auto seed = number("--seed=")) {
      options.seed = *seed;
    } else {
      fail("unknown argument " + std::string(arg) +
           " (usage: qm_backup_bench [--mib=N] [--repetitions=N] [--seed=N])");
    }
  }
  if (options.mib == 0 || options.repetitions <= 0)
    fail("--mib and --repetitions must be positive");
  return options;
}

// ---- what one side of one scenario came to ----

struct Measured {
  std::vector<double> seconds;
  std::vector<double> peak_mib;
  std::vector<double> written_bytes;
  std::vector<double> bundle_bytes;
  std::map<std::string, std::vector<double>> steps;  // seconds per repetition
  std::vector<std::string> step_order;

  void add(const bench::ChildRun& run, std::uint64_t written, std::uint64_t bundle) {
    seconds.push_back(run.seconds);
    const long peak = run.own_peak_kib >= 0 ? run.own_peak_kib : run.peak_kib;
    peak_mib.push_back(static_cast<double>(peak) / 1024.0);
    written_bytes.push_back(static_cast<double>(written));
    bundle_bytes.push_back(static_cast<double>(bundle));
    // A step the earlier runs did not enter took them no time.
    std::map<std::string, double> sum;
    for (const auto& [name, time] : run.steps) {
      if (steps.try_emplace(name, seconds.size() - 1, 0.0).second) step_order.push_back(name);
      sum[name] += time;
    }
    for (auto& [name, times] : steps) times.push_back(sum[name]);
  }
};

struct Scenario {
  std::string name;
  Measured ours;
  Measured restic;
  std::map<std::string, std::vector<double>> floors;  // seconds per repetition
};

// ---- the two sides ----

class Sides {
 public:
  Sides(const fs::path& run, const fs::path& bundle, std::string kind)
      : run_(run), bundle_(bundle), kind_(std::move(kind)) {}

  // An empty destination (sealed: its declaration in place) and a
  // just-initialised repository, untimed.
  void fresh() {
    fs::remove_all(destination());
    fs::remove_all(repository());
    fs::remove_all(run_ / "restic-cache");
    fs::create_directories(destination());
    if (kind_ == "sealed-folder") {
      FolderTransport folder(destination(), "destination-id");
      if (!testing::put_object(folder, encryption_declaration::object_key(),
                               testing::test_declaration())) {
        fail("cannot declare the sealed destination");
      }
    }
    (void)bench::run_child({"restic", "init", "--repo", repository().string()}, restic_env(),
                           run_ / "restic.err");
  }

  bench::ChildRun backup_ours() {
    return bench::run_child(
        {QM_ENGINE_DRIVER, "backup", kind_, bundle_.string(), destination().string()}, env(),
        run_ / "ours.err");
  }
  bench::ChildRun backup_restic() {
    return bench::run_child({"restic", "backup", "--repo", repository().string(), bundle_.string()},
                            restic_env(), run_ / "restic.err");
  }
  bench::ChildRun restore_ours(const fs::path& into) {
    return bench::run_child(
        {QM_ENGINE_DRIVER, "restore-latest", kind_, destination().string(), into.string()}, env(),
        run_ / "ours.err");
  }
  bench::ChildRun restore_restic(const fs::path& into) {
    return bench::run_child(
        {"restic", "restore", "latest", "--repo", repository().string(), "--target", into.string()},
        restic_env(), run_ / "restic.err");
  }

  fs::path destination() const { return run_ / "destination"; }
  fs::path repository() const { return run_ / "repository"; }

 private:
  std::map<std::string, std::string> env() const {
    return {{"TMPDIR", (run_ / "tmp").string()}, {"QM_ENGINE_DRIVER_PEAK", "1"}};
  }
  std::map<std::string, std::string> restic_env() const {
    std::map<std::string, std::string> vars{{"TMPDIR", (run_ / "tmp").string()}};
    vars["RESTIC_PASSWORD"] = "benchmark only";
    vars["XDG_CACHE_HOME"] = (run_ / "restic-cache").string();
    return vars;
  }

  fs::path run_;
  fs::path bundle_;
  std::string kind_;
};

// Writes back whatever the last side or floor left dirty, so that the next
// timed call does not pay for another's writes (restic's restore, for
// one, flushes nothing).
void settle() { ::sync(); }

// Reads every file of the bundle once, so that both sides find it in the
// page cache.
void warm(const fs::path& root) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    if (!file) continue;
    while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
    }
    std::fclose(file);
  }
}

// Both sides, ours first or restic first.
void in_turn(bool ours_first, const std::function<void()>& ours,
             const std::function<void()>& restic) {
  (ours_first ? ours : restic)();
  (ours_first ? restic : ours)();
}

// The two sides of one backup scenario, each measured with the bytes its
// store grew by.
void backup_pair(Scenario& scenario, Sides& sides, const fs::path& bundle, bool ours_first) {
  const std::uint64_t size = bench::bytes_below(bundle);
  const auto side = [&](Measured& measured, const fs::path& store, auto backup) {
    const std::uint64_t before = bench::bytes_below(store);
    settle();
    const auto child = backup();
    measured.add(child, bench::bytes_below(store) - before, size);
  };
  in_turn(
      ours_first,
      [&] { side(scenario.ours, sides.destination(), [&] { return sides.backup_ours(); }); },
      [&] { side(scenario.restic, sides.repository(), [&] { return sides.backup_restic(); }); });
}

// The two sides of the restore, each into an empty folder of its own,
// measured with the bytes restored.
void restore_pair(Scenario& scenario, Sides& sides, const fs::path& run, const fs::path& bundle,
                  bool ours_first) {
  const std::uint64_t size = bench::bytes_below(bundle);
  const auto side = [&](Measured& measured, const char* folder, auto restore) {
    const fs::path into = run / folder;
    fs::remove_all(into);
    fs::create_directories(into);
    settle();
    const auto child = restore(into);
    measured.add(child, bench::bytes_below(into), size);
    fs::remove_all(into);
  };
  const auto ours = [&] {
    side(scenario.ours, "restored-ours",
         [&](const fs::path& into) { return sides.restore_ours(into); });
  };
  const auto restic = [&] {
    side(scenario.restic, "restored-restic",
         [&](const fs::path& into) { return sides.restore_restic(into); });
  };
  in_turn(ours_first, ours, restic);
}

// The floors of a backup scenario, on the bundle as the backups found it;
// `stores_snapshot` when the run stores its snapshot (a run whose database
// did not change stores none).
void backup_floors(Scenario& scenario, const fs::path& run, const fs::path& bundle,
                   bool stores_snapshot) {
  const fs::path database = bundle / "notebook.db";
  const fs::path copy = run / "floor.db";
  const fs::path log = run / "floor.err";
  settle();
  scenario.floors["snapshot"].push_back(bench::backup_and_fsync(database, copy, log));
  settle();
  scenario.floors["snapshot steps"].push_back(bench::vacuum_and_check(database, copy, log));
  if (stores_snapshot) {
    settle();
    scenario.floors["stored snapshot"].push_back(
        bench::durable_copy(copy, run / "floor-stored.db"));
    fs::remove(run / "floor-stored.db");
  }
  scenario.floors["source_check"].push_back(
      bench::shell_statement(database, "PRAGMA quick_check(1)", log));
  scenario.floors["verify reads"].push_back(bench::read_once(copy));
  scenario.floors["verify checks"].push_back(
      bench::shell_statement(copy, "PRAGMA integrity_check; PRAGMA foreign_key_check;", log));
  fs::remove(copy);
}

// The floor of storing a bundle's files (the database left out) or of
// restoring them all.
void copy_floor(Scenario& scenario, const char* name, const fs::path& run, const fs::path& bundle,
                const fs::path& leave_out) {
  const fs::path into = run / "floor-copies";
  settle();
  scenario.floors[name].push_back(bench::durable_copies(bundle, leave_out, into));
  fs::remove_all(into);
}

// ---- the table ----

double median(const std::vector<double>& values) { return bench::quantile(values, 0.5); }
double p95(const std::vector<double>& values) { return bench::quantile(values, 0.95); }
double largest(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

// The median and p95 of a series of seconds, 0 when it is empty.
struct Spread {
  double p50 = 0;
  double p95 = 0;
};

Spread operator+(Spread a, Spread b) { return {a.p50 + b.p50, a.p95 + b.p95}; }

Spread spread_of(const std::map<std::string, std::vector<double>>& series,
                 const std::string& name) {
  const auto it = series.find(name);
  if (it == series.end() || it->second.empty()) return {};
  return {median(it->second), p95(it->second)};
}

// Our step `name`; 0 when no repetition entered it.
Spread step(const Measured& measured, const std::string& name) {
  return spread_of(measured.steps, name);
}

Spread floor_of(const Scenario& scenario, const std::string& name) {
  return spread_of(scenario.floors, name);
}

// The floors of the steps every run of the scenario must take, summed in
// each repetition: what the whole run would cost were each step at its
// floor, with nothing between them.
Spread floors_summed(const Scenario& scenario) {
  static const char* const kRunSteps[] = {"source_check",   "snapshot steps", "stored snapshot",
                                          "verify checks",  "stored files",   "cipher seal",
                                          "restored files", "replica checks", "cipher open"};
  std::vector<double> sums;
  for (const char* name : kRunSteps) {
    const auto it = scenario.floors.find(name);
    if (it == scenario.floors.end()) continue;
    sums.resize(std::max(sums.size(), it->second.size()));
    for (std::size_t r = 0; r < it->second.size(); ++r) sums[r] += it->second[r];
  }
  if (sums.empty()) return {};
  return {median(sums), p95(sums)};
}

// One step beside its floor, at the median and at p95:
// "<step> 0.480 / 0.300 s = 1.60x  p95 0.520 / 0.310 s = 1.68x  <floor> (goal 1.5x met)";
// the goal is judged at the median.
void print_against(const char* name, Spread ours, const char* floor, Spread base, double goal) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double at_median = ratio(ours.p50, base.p50);
  std::printf("    %-16s %7.3f / %7.3f s = %5.2fx  p95 %7.3f / %7.3f s = %5.2fx  %s", name,
              ours.p50, base.p50, at_median, ours.p95, base.p95, ratio(ours.p95, base.p95), floor);
  if (goal > 0) std::printf(" (goal %.1fx %s)", goal, at_median <= goal ? "met" : "MISS");
  std::printf("\n");
}

// A sealed scenario's cipher steps against the cipher plus the plain run's
// step; `p` is the plain run's scenario.
void print_sealed_floors(const Scenario& s, const Scenario& p) {
  if (s.floors.contains("cipher seal")) {
    const Spread cipher = floor_of(s, "cipher seal");
    char what[64];
    std::snprintf(what, sizeof what, "cipher %.3f + plain bundle_files", cipher.p50);
    print_against("bundle_files", step(s.ours, "bundle_files"), what,
                  cipher + step(p.ours, "bundle_files"), kSealingGoal);
  }
  if (s.floors.contains("cipher open")) {
    const Spread cipher = floor_of(s, "cipher open");
    char what[64];
    std::snprintf(what, sizeof what, "cipher %.3f + plain fetch", cipher.p50);
    print_against("fetch", step(s.ours, "fetch"), what, cipher + step(p.ours, "fetch"),
                  kSealingGoal);
  }
}

// Each scenario's steps against their floors; `plain` is the plain run's
// table, for a sealed one (whose floors add the plain step to the cipher).
void print_floors(const std::vector<Scenario>& scenarios, const std::vector<Scenario>* plain) {
  std::printf("our steps against their floors (ours / floor, median then p95):\n");
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    std::printf("  %s\n", s.name.c_str());
    if (s.floors.contains("snapshot")) {
      print_against("snapshot", step(s.ours, "snapshot"), "sqlite3 .backup + fsync",
                    floor_of(s, "snapshot"), kSnapshotGoal);
      print_against("", step(s.ours, "snapshot"),
                    "sqlite3 quick_check + VACUUM INTO + fsync + the copy's checks",
                    floor_of(s, "snapshot steps"), 0);
      print_against("source_check", step(s.ours, "source_check"), "sqlite3 quick_check(1)",
                    floor_of(s, "source_check"), 0);
      print_against("verify_reclaim", step(s.ours, "verify_reclaim"),
                    "one read of the database's bytes", floor_of(s, "verify reads"), kVerifyGoal);
      print_against("", step(s.ours, "verify_reclaim"), "sqlite3 integrity + foreign-key checks",
                    floor_of(s, "verify checks"), 0);
    }
    if (s.floors.contains("stored snapshot")) {
      print_against("snapshot_object", step(s.ours, "snapshot_object"),
                    "a hashed, durable copy of the snapshot", floor_of(s, "stored snapshot"), 0);
    }
    if (s.floors.contains("stored files")) {
      print_against("bundle_files", step(s.ours, "bundle_files"),
                    "a hashed, durable copy of each file", floor_of(s, "stored files"), 0);
    }
    if (s.floors.contains("restored files")) {
      print_against("fetch", step(s.ours, "fetch"), "a hashed, durable copy of each file",
                    floor_of(s, "restored files"), 0);
      print_against("replica_check", step(s.ours, "replica_check"),
                    "sqlite3 integrity + foreign-key checks", floor_of(s, "replica checks"), 0);
    }
    if (plain) print_sealed_floors(s, (*plain)[i]);
    const Spread whole{median(s.ours.seconds), p95(s.ours.seconds)};
    const Spread summed = floors_summed(s);
    print_against("whole run", whole, "the floors of its own steps, summed", summed, 0);
    print_against("", summed, "restic's whole run: the floors alone against restic",
                  {median(s.restic.seconds), p95(s.restic.seconds)}, 0);
  }
}

void print_table(const std::string& mode, const std::vector<Scenario>& scenarios,
                 const std::vector<Scenario>* plain) {
  std::printf("\n%s (%zu repetitions)\n", mode.c_str(), scenarios.front().ours.seconds.size());
  std::printf("%-22s %9s %9s %9s %9s %7s %7s %5s %8s %8s %8s %8s %5s %10s %10s\n", "scenario",
              "ours p50", "ours p95", "restic50", "restic95", "x p50", "x p95", "goal", "ours MB/s",
              "rest MB/s", "ours MiB", "rest MiB", "goal", "ours MB", "restic MB");
  for (const Scenario& s : scenarios) {
    const double ratio = median(s.ours.seconds) / median(s.restic.seconds);
    const double ratio95 = p95(s.ours.seconds) / p95(s.restic.seconds);
    const double mb = median(s.ours.bundle_bytes) / 1e6;
    const double peak = largest(s.ours.peak_mib);
    std::printf(
        "%-22s %8.2fs %8.2fs %8.2fs %8.2fs %6.2fx %6.2fx %5s %8.1f %8.1f %8.1f %8.1f %5s "
        "%10.1f %10.1f\n",
        s.name.c_str(), median(s.ours.seconds), p95(s.ours.seconds), median(s.restic.seconds),
        p95(s.restic.seconds), ratio, ratio95, ratio <= 1.0 ? "met" : "MISS",
        mb / median(s.ours.seconds), mb / median(s.restic.seconds), peak,
        largest(s.restic.peak_mib), peak <= kMemoryGoalMiB ? "met" : "MISS",
        median(s.ours.written_bytes) / 1e6, median(s.restic.written_bytes) / 1e6);
  }
  std::printf(
      "goals: ours/restic <= 1.0x at the median; our peak resident set <= %.0f MiB "
      "(the largest of the repetitions); MB written: to the destination and the "
      "repository (restore: bytes restored)\n",
      kMemoryGoalMiB);
  std::printf("our steps, median seconds (those over 1%% of the run):\n");
  for (const Scenario& s : scenarios) {
    const double whole = median(s.ours.seconds);
    std::string line;
    for (const std::string& step : s.ours.step_order) {
      const double t = median(s.ours.steps.at(step));
      if (t < whole / 100) continue;
      char part[96];
      std::snprintf(part, sizeof part, " %s %.3f", step.c_str(), t);
      line += part;
    }
    std::printf("  %-20s%s\n", s.name.c_str(), line.c_str());
  }
  print_floors(scenarios, plain);
  std::fflush(stdout);
}

// ---- the run ----

std::vector<Scenario> run_mode(const Options& options, const fs::path& run,
                               const bench::GeneratedNotebook& notebook, const std::string& kind,
                               std::mt19937_64& random) {
  std::vector<Scenario> scenarios{{"1 first backup", {}, {}, {}},
                                  {"2 nothing changed", {}, {}, {}},
                                  {"3 1% blobs replaced", {}, {}, {}},
                                  {"4 restore", {}, {}, {}}};
  Sides sides(run, notebook.root, kind);
  for (int r = 0; r < options.repetitions; ++r) {
    const bool ours_first = r % 2 == 0;
    sides.fresh();
    warm(notebook.root);
    backup_pair(scenarios[0], sides, notebook.root, ours_first);
    backup_floors(scenarios[0], run, notebook.root, true);
    copy_floor(scenarios[0], "stored files", run, notebook.root, notebook.root / "notebook.db");
    const auto cipher =
        bench::cipher_over(notebook.root, notebook.root / "notebook.db", kSealedChunk);
    scenarios[0].floors["cipher seal"].push_back(cipher.seal_files);
    scenarios[3].floors["cipher open"].push_back(cipher.open_all);
    warm(notebook.root);
    backup_pair(scenarios[1], sides, notebook.root, ours_first);
    backup_floors(scenarios[1], run, notebook.root, false);
    bench::replace_blobs(notebook, 0.01, random);
    warm(notebook.root);
    backup_pair(scenarios[2], sides, notebook.root, ours_first);
    backup_floors(scenarios[2], run, notebook.root, true);
    restore_pair(scenarios[3], sides, run, notebook.root, ours_first);
    copy_floor(scenarios[3], "restored files", run, notebook.root, {});
    scenarios[3].floors["replica checks"].push_back(bench::shell_statement(
        notebook.root / "notebook.db", "PRAGMA integrity_check; PRAGMA foreign_key_check;",
        run / "floor.err"));
    std::fprintf(stderr, "%s: repetition %d of %d done\n", kind.c_str(), r + 1,
                 options.repetitions);
  }
  return scenarios;
}

int run(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  testing::TempDir dir;
  const fs::path run = dir.path();
  fs::create_directories(run / "tmp");
  const auto notebook =
      bench::generate_notebook(run / "Notes.quillmark", options.mib << 20, options.seed);
  std::printf(
      "notebook: %.1f MiB (%llu blobs, %.1f MiB; %llu pages; database %.1f MiB), seed %llu\n",
      static_cast<double>(bench::bytes_below(notebook.root)) / kMiB,
      static_cast<unsigned long long>(notebook.blobs),
      static_cast<double>(notebook.blob_bytes) / kMiB,
      static_cast<unsigned long long>(notebook.pages),
      static_cast<double>(fs::file_size(notebook.root / "notebook.db")) / kMiB,
      static_cast<unsigned long long>(options.seed));
  std::mt19937_64 random(options.seed + 1);
  const auto plain = run_mode(options, run, notebook, "folder", random);
  print_table("plain folder", plain, nullptr);
  const auto sealed = run_mode(options, run, notebook, "sealed-folder", random);
  print_table("sealed folder", sealed, &plain);
  std::printf(
      "this program's own peak: %.1f MiB (restic's figure, from wait4, is at least this "
      "much)\n",
      static_cast<double>(bench::own_peak_kib()) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  return qm::bench::run_main("qm_backup_bench", [&] { return qm::run(argc, argv); });
}
