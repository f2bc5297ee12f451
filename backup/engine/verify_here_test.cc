// The check after writing on a computer that cannot read the snapshot's
// copy it has just written: its file descriptors or SQLite's memory used
// up once the copy is written. That is this computer's failure, told as
// the generation stored but unchecked, never as the destination's bytes
// found wrong (which takes the generation back). Over folder destinations,
// plain and sealed; each check runs in a child process, whose limits are
// its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/generations.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/engine/verify.h"
#include "backup/objects/errors/backup.h"
#include "platform/sha256.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"

namespace qm::verify::verify_here_test {

namespace fs = std::filesystem;

// The descriptor this process holds on the copy "verify.db"; -1 for none.
int copy_descriptor() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == kCopyFileName) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Leaves no descriptor to open once the copy's own is closed: every lower
// one taken, and the limit lowered to the copy's, so that its number, free
// again, lies past it.
void use_up_descriptors() {
  const int copy = copy_descriptor();
  ASSERT_GE(copy, 0) << "the copy is not open";
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > copy) {
      ::close(fd);
      break;
    }
  }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(copy);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Leaves SQLite no memory to open another connection.
void use_up_sqlite_memory() {
  ASSERT_GE(sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1024), 0);
}

// A destination whose snapshot transfer, once it has written the copy,
// runs `starve` (on this computer, the destination's bytes untouched).
template <BackupTransport Inner>
class StarvingAfterTransfer {
 public:
  StarvingAfterTransfer(Inner& inner, std::function<void()> starve)
      : inner_(inner), starve_(std::move(starve)) {}
  Inner& inner() { return inner_; }

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) { return inner_.get(key); }
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    return inner_.put(key, body);
  }
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) { return inner_.head(key); }
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) { return inner_.list(prefix); }
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader, std::uint64_t declared) {
    return inner_.put_stream(key, reader, declared);
  }
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    auto streamed = inner_.get_to_sink(key, sink);
    if (starve_) starve_();
    return streamed;
  }

 private:
  Inner& inner_;
  std::function<void()> starve_;
};

// What a check answered: "checked", "unchecked: <reason>", or another
// failure's display text.
std::string told(const SvcResult<destination::BackupManifest>& checked) {
  if (checked) return "checked";
  if (const auto* unchecked = checked.error().get<svc_error::BackupStoredUnchecked>()) {
    return "unchecked: " + unchecked->reason;
  }
  return checked.error().display();
}

// `work` run in a child process; what it answered, or why it did not.
std::string in_child(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const std::string answer = work();
    std::string_view left = answer;
    while (!left.empty()) {
      const ssize_t wrote = ::write(ends[1], left.data(), left.size());
      if (wrote <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + answer;
  return answer;
}

template <class Destination>
class CheckHere : public testing::EngineCase<Destination> {};

using Kinds = ::testing::Types<testing::ScriptedDestination<testing::FolderDestination>,
                               testing::ScriptedDestination<testing::SealedFolderDestination>>;
TYPED_TEST_SUITE(CheckHere, Kinds);

// The copy written, this computer then cannot open it: no descriptor left,
// or no memory for SQLite. The check answers the generation stored but
// unchecked, naming SQLite's reason, and the generation stays listed; with
// nothing used up the same check passes.
TYPED_TEST(CheckHere, ACopyThatCannotBeOpenedHereLeavesTheGenerationUnchecked) {
  struct Case {
    std::string name;
    std::function<void()> starve;
    std::string cause;  // SQLite's reason; none: the check passes
  };
  const std::vector<Case> cases = {
      {"nothing used up", nullptr, {}},
      {"no file descriptor left", use_up_descriptors, "unable to open database file"},
      {"no memory for SQLite", use_up_sqlite_memory, "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto destination = this->fresh();
    const destination::GenerationId id = testing::generation_id(1);
    this->write(*destination, id);
    auto& transport = destination->transport();
    const std::string answer = in_child([&] {
      StarvingAfterTransfer starving(transport, c.starve);
      return told(check_after_writing(starving, id, destination_kind::naming_of(transport)));
    });
    if (c.cause.empty()) {
      EXPECT_EQ(answer, "checked");
    } else {
      const std::string folder = testing::work_folder_in(this->own() / "cache").string();
      EXPECT_EQ(answer, "unchecked: a copy of its snapshot could not be read in the work folder " +
                            folder + ": " + c.cause + ". Verify it again once that is mended.");
    }
    auto listed = generations::summarise(transport);
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, id);
  }
}

// Bytes the destination handed back that prove wrong stay the
// destination's: a snapshot object of the recorded size and digest that is
// no database at all fails the check as before, run in the same child.
TYPED_TEST(CheckHere, ACopyThatIsNoDatabaseIsTheDestinations) {
  auto destination = this->fresh();
  const destination::GenerationId id = testing::generation_id(1);
  const std::string junk(8192, 'j');
  const std::string junk_sha = sha256_hex(junk);
  this->write(*destination, id, "notebook-id", [&](destination::BackupManifest& m) {
    m.snapshot.size = junk.size();
    m.snapshot.sha256 = junk_sha;
  });
  auto& transport = destination->transport();
  ASSERT_TRUE(
      testing::put_object(transport.inner(), this->snapshot_key(*destination, id, junk_sha), junk));
  const std::string answer = in_child([&] {
    StarvingAfterTransfer starving(transport, nullptr);
    return told(check_after_writing(starving, id, destination_kind::naming_of(transport)));
  });
  EXPECT_EQ(answer,
            "backup could not be verified after writing (snapshot): the replica is not usable: the "
            "integrity check could not be run: file is not a database");
}

// SQLite's failures that are this computer's, and those about the bytes of
// the file it reads.
TEST(CopyFailures, OnlyTheComputersOwnFailuresAreFailuresHere) {
  for (const int code : {SQLITE_NOMEM, SQLITE_CANTOPEN, SQLITE_IOERR, SQLITE_FULL, SQLITE_BUSY,
                         SQLITE_LOCKED, SQLITE_PERM, SQLITE_NOLFS}) {
    EXPECT_TRUE(snapshot::failed_here(code)) << sqlite3_errstr(code);
  }
  for (const int code : {SQLITE_NOTADB, SQLITE_CORRUPT, SQLITE_ERROR, SQLITE_MISMATCH,
                         SQLITE_TOOBIG, SQLITE_FORMAT, SQLITE_SCHEMA, SQLITE_RANGE}) {
    EXPECT_FALSE(snapshot::failed_here(code)) << sqlite3_errstr(code);
  }
}

}  // namespace qm::verify::verify_here_test
