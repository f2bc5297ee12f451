// The host keeps each pairing's shared secret in memory marked not to be
// dumped, and nowhere else: the real quillmark-host is searched while it
// runs, once started to show its long code (the start that makes the secret
// and renders it on the thread that then starts the server and waits), and
// once more, started again, after a client paired by a short code, each
// pairing having signed requests to it. Its memory is read through /proc
// (testing/process/memory_scan.h), and a core gcore takes of it
// (testing/process/core_scan.h) shows its threads' registers too. The host
// is not dumpable, so the test needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_channel.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/host_process.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"
#include "testing/process/core_scan.h"
#include "testing/process/memory_scan.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::host::host_secret_memory_test {

namespace fs = std::filesystem;
using testing::HostProcess;
using testing::HostStart;
using testing::key_of;
using testing::reason_of;

// Each pairing's secret as its file holds it.
std::vector<std::string> pairing_secrets(const fs::path& state) {
  std::vector<std::string> secrets;
  for (const auto& file : fs::directory_iterator(state / "pairings")) {
    if (file.path().extension() == ".secret") secrets.push_back(testing::read_text(file.path()));
  }
  return secrets;
}

// Every pairing's secret is in the running host's memory, and only in memory
// a core leaves out: not elsewhere in its memory, nor in a core gcore takes
// of it (whole in the released build; the registers alone in a sanitizer
// build, whose memory the scan reads).
void check_secrets_held_undumped(const HostProcess& host, const fs::path& state) {
  const std::vector<std::string> secrets = pairing_secrets(state);
  ASSERT_FALSE(secrets.empty());
  ASSERT_TRUE(testing::memory_readable(host.pid())) << "the host's memory cannot be read (root)";
  EXPECT_EQ(testing::memory_holding(host.pid(), secrets).size(), secrets.size());
  EXPECT_EQ(testing::memory_holding(host.pid(), secrets, testing::MemoryRegions::dumped),
            std::vector<std::string>{});
  const auto core = testing::core_holding(host.pid(), secrets,
                                          testing::SecretScan::whole_cores_taken()
                                              ? testing::CoreParts::memory_and_registers
                                              : testing::CoreParts::registers);
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(*core, std::vector<std::string>{});
}

// A request signed with the pairing `details` names, sent to `host`.
std::string signed_put(const HostProcess& host, const PairingDetails& details, const char* key) {
  const auto here =
      PairingDetails::make(host.address(), details.pin(), details.shared_secret().clone());
  if (!here) return "the pairing does not read";
  return reason_of(testing::paired_transport(*here).put(key_of(key), testing::byte_span(key)));
}

TEST(HostSecretMemory, EachPairingsSecretIsOnlyInMemoryThatIsNotDumped) {
  testing::TempDir dir;
  fs::create_directories(dir / "storage");
  const HostStart plain{dir / "state", dir / "storage", {}};
  std::optional<PairingDetails> first;
  {
    HostProcess host(plain);
    first = PairingDetails::make(host.address(), host.details().pin(),
                                 host.details().shared_secret().clone())
                .value();
    ASSERT_EQ(signed_put(host, *first, "long/a"), "success") << host.log();
    ASSERT_EQ(pairing_secrets(plain.state).size(), 1u);
    SCOPED_TRACE("the start that showed the long code");
    check_secrets_held_undumped(host, plain.state);
  }
  HostProcess host({plain.state, plain.storage, {"--print-pairing"}});
  const auto second = host_pairing_short::pair(host.address(), host.code());
  ASSERT_TRUE(second.has_value()) << static_cast<int>(second.error()) << host.log();
  ASSERT_EQ(signed_put(host, *first, "long/b"), "success") << host.log();
  ASSERT_EQ(signed_put(host, *second, "short/a"), "success") << host.log();
  ASSERT_EQ(pairing_secrets(plain.state).size(), 2u);
  SCOPED_TRACE("the start that paired by short code");
  check_secrets_held_undumped(host, plain.state);
}

}  // namespace qm::host::host_secret_memory_test
