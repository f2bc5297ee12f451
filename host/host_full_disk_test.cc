// The real quillmark-host with its state folder, or its storage folder, on
// a small file system of the test's own filled to the last byte: a pairing
// is answered only once its claim is on disk, the host starts and serves
// its pairings when it can make no new one, the small control objects pass
// the space margin that content keeps (a large one, or the reserve's name,
// does not), every refusal for space says so, and a host killed in the
// middle of puts starts again without what they left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/host_pairing_channel.h"
#include "backup/transport/host_pairing_short.h"
#include "host/host_server.h"
#include "host/host_space.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/host_process.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/python_host_client.h"
#include "testing/backup/streams.h"
#include "testing/small_filesystem.h"

namespace qm::host::host_full_disk_test {

using testing::byte_span;
using testing::bytes_of;
using testing::HostProcess;
using testing::HostStart;
using testing::key_of;
using testing::reason_of;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::string_view kNotRecorded = "DestinationPairingNotRecorded { out_of_space: true }";

// A pairing's details at the address `host` listens on now: every start
// takes another port.
PairingDetails at(const HostProcess& host, const PairingDetails& details) {
  return PairingDetails::make(host.address(), details.pin(), details.shared_secret().clone())
      .value();
}

// A state folder on `small`, named in `dir` so that the host's log, kept
// beside the state folder's name, stays on a disk with room.
std::filesystem::path state_on(const testing::SmallFilesystem& small,
                               const std::filesystem::path& dir) {
  std::filesystem::create_directory_symlink(small.root(), dir / "state");
  return dir / "state";
}

std::vector<std::string> listed_keys(const HostTransport& client) {
  const auto listed = client.list("");
  std::vector<std::string> keys;
  for (const ObjectMeta& meta : listed.value()) keys.push_back(meta.key);
  return keys;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The amounts of a refusal for space, or nothing for another outcome.
template <class T>
std::optional<std::pair<std::uint64_t, std::uint64_t>> space_refusal(const SvcResult<T>& result) {
  if (result) return std::nullopt;
  const auto* space = result.error().template get<svc_error::DestinationInsufficientSpace>();
  if (space == nullptr) return std::nullopt;
  return std::pair{space->required, space->available};
}

TEST(FullStateFolder, ALongCodeIsAnsweredOnlyOnceItsClaimIsOnDisk) {
  auto small = testing::mount_small_filesystem(kMiB);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  const HostStart start{state_on(*small, dir.path()), dir / "storage", {}};

  std::string secret;
  {
    HostProcess first(start);
    secret = first.secret_hex();
    ASSERT_TRUE(small->fill());
    // Two computers with the start's code: neither is answered, so neither
    // keeps anything, nor learns what the other would have kept.
    const HostTransport b = testing::paired_transport(first);
    EXPECT_EQ(reason_of(b.put(key_of(".quillmark-backup-destination.json"), byte_span("b's"))),
              kNotRecorded);
    EXPECT_EQ(reason_of(b.list("")), kNotRecorded);
    const HostTransport c = testing::paired_transport(first);
    EXPECT_EQ(reason_of(c.get(key_of(".quillmark-backup-destination.json"))), kNotRecorded);
    EXPECT_EQ(names_in(dir / "storage"), std::vector<std::string>{});
    EXPECT_NE(first.log().find(
                  "a pairing could not be recorded: marking a pairing claimed: no storage space"),
              std::string::npos)
        << first.log();
  }
  // Never answered as paired, the code is shown again, the disk still full.
  HostProcess second(start);
  EXPECT_EQ(second.secret_hex(), secret);
  small->unfill();
  const HostTransport paired = testing::paired_transport(second);
  EXPECT_EQ(listed_keys(paired), std::vector<std::string>{}) << "nothing of the refused ones";
  ASSERT_EQ(reason_of(paired.put(key_of("notes/kept"), byte_span("kept"))), "success");
  second.stop();

  // Every pairing claimed and no room for a new one: the host starts all
  // the same, serves the pairing it has, and says why it shows no code.
  ASSERT_TRUE(small->fill());
  HostProcess third(start);
  EXPECT_TRUE(third.code().empty());
  EXPECT_EQ(third.no_code(),
            "(writing a pairing secret: no storage space); the existing pairings are served");
  EXPECT_EQ(testing::paired_transport(at(third, second.details())).get(key_of("notes/kept")),
            bytes_of("kept"));
  third.stop();

  small->unfill();
  HostProcess fourth(start);
  EXPECT_NE(fourth.secret_hex(), secret) << "a code that was answered is never shown again";
}

TEST(FullStateFolder, AShortCodePairingTheHostCannotRecordLeavesTheCodeLive) {
  auto small = testing::mount_small_filesystem(kMiB);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  HostProcess host({state_on(*small, dir.path()), dir / "storage", {"--print-pairing"}});
  ASSERT_TRUE(small->fill());
  EXPECT_EQ(host_pairing_short::pair(host.address(), host.code()),
            std::unexpected(PairingFailure::HostOutOfSpace));
  EXPECT_EQ(names_in(dir / "state" / "pairings"), std::vector<std::string>{})
      << "nothing of the pairing is left";
  EXPECT_NE(host.log().find("short-code pairing could not be recorded: marking a pairing "
                            "claimed: no storage space"),
            std::string::npos)
      << host.log();

  small->unfill();
  const auto paired = host_pairing_short::pair(host.address(), host.code());
  ASSERT_TRUE(paired.has_value()) << static_cast<int>(paired.error()) << host.log();
  EXPECT_EQ(reason_of(testing::paired_transport(*paired).put(key_of("notes/a"), byte_span("a"))),
            "success");
  EXPECT_EQ(host_pairing_short::pair(host.address(), host.code()),
            std::unexpected(PairingFailure::Refused))
      << "the code pairs once";
}

// A restore takes the lease and reads; a generation's delete removes its
// objects and writes the watermark and the lease. Below the margin these go
// through; content that needs more than is left is refused with its amounts.
TEST(SmallStorage, ControlObjectsPassTheMarginThatContentKeeps) {
  auto small = testing::mount_small_filesystem(HostServer::kSpaceMargin + 2 * kMiB);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  HostProcess host({dir / "state", small->root() / "storage", {}});
  const HostTransport client = testing::paired_transport(host);
  const std::string blob(256 * 1024, 'b');
  ASSERT_EQ(reason_of(client.put(key_of("blobs/aa"), byte_span(blob))), "success");
  ASSERT_EQ(reason_of(client.put(key_of("generations/g1.json"), byte_span("{}"))), "success");

  ASSERT_TRUE(small->fill());
  ASSERT_TRUE(small->leave(kMiB));
  EXPECT_EQ(client.get(key_of("blobs/aa")), bytes_of(blob));
  EXPECT_EQ(reason_of(client.put(key_of(".lease"), byte_span("{\"run\":\"r\"}"))), "success");
  EXPECT_EQ(reason_of(client.delete_object(key_of("generations/g1.json"))), "success");
  EXPECT_EQ(reason_of(client.put(key_of(".quillmark-backup-reclaim.json"), byte_span("{}"))),
            "success");
  EXPECT_EQ(reason_of(client.delete_object(key_of(".lease"))), "success");
  const auto refused = client.put(key_of("blobs/bb"), byte_span(blob));
  EXPECT_EQ(space_refusal(refused), std::pair(std::uint64_t{blob.size()}, std::uint64_t{0}))
      << refused.error().debug();

  // Not a byte left: a control object is refused too, with its amounts;
  // a delete still goes, and makes the room it needs.
  ASSERT_TRUE(small->fill());
  const std::string lease = "{\"run\":\"r\"}";
  const auto full = client.put(key_of(".lease"), byte_span(lease));
  EXPECT_EQ(space_refusal(full), std::pair(std::uint64_t{lease.size()}, std::uint64_t{0}))
      << full.error().debug();
  EXPECT_EQ(reason_of(client.delete_object(key_of("blobs/aa"))), "success");
  EXPECT_EQ(reason_of(client.put(key_of(".lease"), byte_span(lease))), "success");
  EXPECT_EQ(listed_keys(client),
            (std::vector<std::string>{".lease", ".quillmark-backup-reclaim.json"}));
}

// A storage folder on a disk out of file entries, its bytes free: a put
// that needs a new file is refused for space as the disk's want of room
// for new files, never with figures that cover it; what is stored there
// is still served, and each entry given back, the put goes through.
TEST(SmallStorage, ADiskOutOfFileEntriesIsToldAsSuch) {
  auto small = testing::mount_small_filesystem_of(HostServer::kSpaceMargin + 8 * kMiB, 512);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  HostProcess host({dir / "state", small->root() / "storage", {}});
  const HostTransport client = testing::paired_transport(host);
  ASSERT_EQ(reason_of(client.put(key_of("notes/kept"), byte_span("kept"))), "success");
  ASSERT_TRUE(small->fill_entries());

  const std::string blob(1024, 'b');
  const auto refused = client.put(key_of("blobs/aa"), byte_span(blob));
  ASSERT_FALSE(refused.has_value());
  const auto* space = refused.error().get<svc_error::DestinationInsufficientSpace>();
  ASSERT_NE(space, nullptr) << refused.error().debug();
  EXPECT_EQ(space->short_of, svc_error::SpaceShortOf::file_entries);
  EXPECT_EQ(space->required, blob.size());
  EXPECT_GE(space->available, space->required) << "the bytes were there";
  EXPECT_EQ(refused.error().display(),
            "the backup destination has no room for new files (its file system is out of file "
            "entries or was full when written): free up space there and try again");
  EXPECT_EQ(client.get(key_of("notes/kept")), bytes_of("kept"));

  for (const auto& entry : std::filesystem::directory_iterator(small->root())) {
    if (entry.path().filename().string().starts_with(".entry-")) {
      std::filesystem::remove(entry.path());
    }
  }
  EXPECT_EQ(reason_of(client.put(key_of("blobs/aa"), byte_span(blob))), "success");
}

// What a restore asks of a host: the lease taken, every object read, the
// lease given back; "success" or the first failure.
std::string restore_reads(const HostTransport& client) {
  const std::string lease = "{\"run\":\"restore\"}";
  if (auto taken = client.put(key_of(".lease"), byte_span(lease)); !taken) {
    return reason_of(taken);
  }
  for (const std::string& key : listed_keys(client)) {
    if (auto read = client.get(key_of(key)); !read) return reason_of(read);
  }
  return reason_of(client.delete_object(key_of(".lease")));
}

// A paired computer that writes more than the program ever does under the
// control objects' names meets the margin as content does: it cannot take
// the disk from another pairing, whose restore goes through.
TEST(SmallStorage, OnePairingsLargeControlObjectsMeetTheMargin) {
  auto small = testing::mount_small_filesystem(HostServer::kSpaceMargin + 256 * 1024);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  const HostStart start{dir / "state", small->root() / "storage", {}};
  std::unique_ptr<PairingDetails> keeper;
  {
    HostProcess first(start);
    const HostTransport client = testing::paired_transport(first);
    ASSERT_EQ(reason_of(client.put(key_of("blobs/aa"), byte_span(std::string(16'384, 'k')))),
              "success");
    ASSERT_EQ(reason_of(client.put(key_of("generations/g1.json"), byte_span("{}"))), "success");
    keeper = std::make_unique<PairingDetails>(at(first, first.details()));
  }
  HostProcess host(start);  // a new code, for another computer
  const HostTransport other = testing::paired_transport(host);
  const HostTransport kept = testing::paired_transport(at(host, *keeper));

  const std::string large(512 * 1024, 'x');
  ASSERT_GT(small->available(), HostServer::kSpaceMargin);
  for (const char* name : {".quillmark-backup-reserve", ".lease"}) {
    SCOPED_TRACE(name);
    const std::uint64_t room = small->available() - HostServer::kSpaceMargin;
    ASSERT_LT(room, large.size());
    const auto refused = other.put(key_of(name), byte_span(large));
    EXPECT_EQ(space_refusal(refused), std::pair(std::uint64_t{large.size()}, room))
        << (refused ? "stored" : refused.error().debug());
  }
  EXPECT_GE(small->available(), HostServer::kSpaceMargin) << "the margin is kept";
  EXPECT_EQ(restore_reads(kept), "success");

  // Below the margin: a control object of the limit passes, one byte more
  // does not, and nothing under the reserve's name does.
  ASSERT_TRUE(small->fill());
  ASSERT_TRUE(small->leave(2 * host_space::kControlObjectLimit));
  const std::string at_limit(host_space::kControlObjectLimit, 'l');
  const std::string above = at_limit + "l";
  EXPECT_EQ(space_refusal(other.put(key_of(".lease"), byte_span(above))),
            std::pair(std::uint64_t{above.size()}, std::uint64_t{0}));
  EXPECT_EQ(space_refusal(other.put(key_of(".quillmark-backup-reserve"), byte_span("r"))),
            std::pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(reason_of(other.put(key_of(".lease"), byte_span(at_limit))), "success");
  EXPECT_EQ(listed_keys(other), std::vector<std::string>{".lease"});
  EXPECT_EQ(restore_reads(kept), "success");
}

// A large upload the host refuses for space is answered at once and the
// rest of its body left unread: the client sees its connection reset, asks
// the host's space, and is told the host is out of space with the figures.
TEST(SmallStorage, AnUploadTheHostCutsForSpaceIsToldAsSuch) {
  auto small = testing::mount_small_filesystem(HostServer::kSpaceMargin + kMiB);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  HostProcess host({dir / "state", small->root() / "storage", {}});
  const HostTransport client = testing::paired_transport(host);
  ASSERT_EQ(reason_of(client.put(key_of("notes/first"), byte_span("first"))), "success");
  const std::uint64_t room = small->available() - HostServer::kSpaceMargin;

  const std::string large(32 * kMiB, 'x');
  const auto refused = client.put(key_of("blobs/ab/large"), byte_span(large));
  EXPECT_EQ(space_refusal(refused), std::pair(std::uint64_t{large.size()}, room))
      << (refused ? "stored" : refused.error().debug());
  EXPECT_NE(host.log().find("POST /backup/object/put/blobs/ab/large host-run 507\n"
                            "GET /backup/space host-run 200\n"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(listed_keys(client), std::vector<std::string>{"notes/first"});
}

// Puts sent together, by one paired computer or by two, each fitting the
// room above the margin alone but not all at once: the host counts the
// ones it has let in and not yet ended, so at most the room is kept, the
// rest are refused with their figures, and the margin holds.
TEST(SmallStorage, PutsSentTogetherTakeAtMostTheRoomAboveTheMargin) {
  constexpr std::uint64_t kPut = 3 * kMiB;
  constexpr int kPuts = 8;
  for (const int pairings : {1, 2}) {
    SCOPED_TRACE(std::to_string(pairings) + " pairing(s)");
    auto small = testing::mount_small_filesystem(HostServer::kSpaceMargin + 8 * kMiB);
    if (!small) GTEST_SKIP() << small.error();
    testing::TempDir dir;
    std::filesystem::create_directories(small->root() / "storage");
    const HostStart start{dir / "state", small->root() / "storage", {}};
    std::unique_ptr<PairingDetails> earlier;
    if (pairings == 2) {
      HostProcess first(start);
      ASSERT_EQ(reason_of(testing::paired_transport(first).put(key_of("notes/a"), byte_span("a"))),
                "success");
      earlier = std::make_unique<PairingDetails>(at(first, first.details()));
    }
    HostProcess host(start);
    std::vector<HostTransport> clients;
    clients.push_back(testing::paired_transport(host));
    if (earlier) clients.push_back(testing::paired_transport(at(host, *earlier)));
    for (const HostTransport& client : clients) {
      ASSERT_EQ(reason_of(client.put(key_of("notes/b"), byte_span("b"))), "success");
    }
    const std::uint64_t room = small->available() - HostServer::kSpaceMargin;
    ASSERT_GT(room, kPut);
    ASSERT_LT(room, kPuts * kPut);

    const std::string body(kPut, 'p');
    std::vector<SvcResult<void>> results(kPuts, SvcResult<void>{});
    std::latch ready(kPuts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPuts; ++i) {
      threads.emplace_back([&, i] {
        const HostTransport& client = clients[static_cast<std::size_t>(i) % clients.size()];
        ready.arrive_and_wait();
        results[static_cast<std::size_t>(i)] =
            client.put(key_of("blobs/p" + std::to_string(i)), byte_span(body));
      });
    }
    for (std::thread& thread : threads) thread.join();

    std::uint64_t kept = 0;
    for (const auto& result : results) {
      if (result) {
        kept += kPut;
        continue;
      }
      const auto figures = space_refusal(result);
      ASSERT_TRUE(figures.has_value()) << result.error().debug();
      EXPECT_EQ(figures->first, kPut);
      EXPECT_LT(figures->second, kPut) << "refused though it fitted";
    }
    EXPECT_GE(kept, kPut) << "one put alone fits";
    EXPECT_LE(kept, room);
    EXPECT_GE(small->available(), HostServer::kSpaceMargin) << "the margin is kept";
    // Every share went back: what is left is the room, to the put.
    const std::uint64_t left = small->available() - HostServer::kSpaceMargin;
    EXPECT_EQ(clients.front().space().value().first, left);
  }
}

// The host's temporary files below `storage`, with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> temporaries_below(
    const std::filesystem::path& storage) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(filesystem::kObjectTempPrefix)) {
      found.emplace_back(name, entry.file_size());
    }
  }
  return found;
}

// A host killed while two puts stream holds their bodies so far in
// temporary files; started again, it removes them before it serves, though
// neither pairing puts a lease again, and its room is the disk's once more.
TEST(SmallStorage, AHostKilledInTheMiddleOfPutsStartsWithoutTheirTemporaries) {
  constexpr std::uint64_t kSent = 6 * kMiB;
  auto small = testing::mount_small_filesystem(HostServer::kSpaceMargin + 32 * kMiB);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  const HostStart start{dir / "state", small->root() / "storage", {}};
  HostProcess first(start);
  ASSERT_EQ(reason_of(testing::paired_transport(first).put(key_of("notes/a"), byte_span("a"))),
            "success");
  const std::uint64_t free_before = small->available();

  // Two puts of 8 MiB, each sending 6 MiB and holding its connection open.
  testing::PythonHostClient peer;
  nlohmann::json puts = nlohmann::json::array();
  for (const char* key : {"blobs/k1", "snapshots/k2"}) {
    nlohmann::json put = testing::PythonHostClient::request(
        first, "POST", std::string("/backup/object/put/") + key, "x");
    put.update({{"repeat", 8 * kMiB}, {"send", kSent}, {"hold", true}});
    puts.push_back(put);
  }
  nlohmann::json held;
  std::thread sender([&] { held = peer.call({{"op", "parallel"}, {"requests", puts}}); });
  // The host writes what it has read, a buffer at a time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto written = [&] {
    const auto found = temporaries_below(small->root() / "storage");
    return found.size() == 2 && std::ranges::all_of(found, [&](const auto& temporary) {
             return temporary.second + 65'536 >= kSent;
           });
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool both_midway = written();
  ::kill(first.pid(), SIGKILL);
  EXPECT_EQ(first.stop(), 128 + SIGKILL);
  sender.join();
  ASSERT_TRUE(both_midway) << held.dump();
  EXPECT_LT(small->available(), free_before) << "the killed puts' bytes are on the disk";

  HostProcess second(start);
  EXPECT_EQ(temporaries_below(small->root() / "storage"),
            (std::vector<std::pair<std::string, std::uint64_t>>{}));
  EXPECT_EQ(small->available(), free_before);
  const HostTransport client = testing::paired_transport(at(second, first.details()));
  EXPECT_EQ(client.space().value().first, free_before - HostServer::kSpaceMargin);
  EXPECT_EQ(listed_keys(client), std::vector<std::string>{"notes/a"});
}

}  // namespace qm::host::host_full_disk_test
