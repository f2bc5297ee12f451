// Backup runs to the real quillmark-host on loopback killed at random steps
// (testing/backup/backup_kill_rounds.h); the host is one of the test's own,
// with empty storage, reached by the driver through its long pairing code.
#include <gtest/gtest.h>

#include "testing/backup/backup_kill_rounds.h"
#include "testing/backup/host_destination.h"

namespace qm::testing {

TEST(BackupRunKillHost, AKilledRunToAPairedHostHarmsNeither) {
  KillNotebook notebook;
  OwnHost own;
  HostTransport reader = paired_transport(own.host());
  kill_backups(notebook, {QM_ENGINE_DRIVER, "backup", "host", notebook.root().string(), "-"},
               own.host().code(), reader, 6);
}

}  // namespace qm::testing
