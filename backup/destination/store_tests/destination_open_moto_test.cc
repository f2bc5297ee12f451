// Opening saved object stores against the real store of the tests
// (moto_server over TLS): each operation's run and announcement on a plain
// store, and the encrypted cases of the shared suite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/destination/destination_dispatch_open.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/open_suite.h"
#include "testing/backup/registered_destination.h"
#include "testing/backup/saved_kinds.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_open_moto_test {

using qm::testing::destination_events;
using qm::testing::MotoStore;

using qm::testing::MotoSaved;

using DestinationOpenMoto = qm::testing::OpenEncryptedRegistered<MotoSaved>;
using Store = DestinationAccess<ObjectStoreTransport>;

// Each operation word opens the saved store once under its own log capture, so the two events
// checked belong to that open alone. The keyed words go through open_destination, the others
// through open_destination_unkeyed.
TEST_F(DestinationOpenMoto, EachOperationNamesItsRunAndIntentAndTheOpenIsAnnounced) {
  const std::vector<std::string_view> keyed = {
      destination_operation::kBackup,  destination_operation::kVerify,
      destination_operation::kList,    destination_operation::kDelete,
      destination_operation::kRestore, destination_operation::kReconcile};
  const std::vector<std::string_view> unkeyed = {destination_operation::kUnlock,
                                                 destination_operation::kBeginEncryption,
                                                 destination_operation::kEncryptionState,
                                                 destination_operation::kRotate,
                                                 destination_operation::kRotateCode,
                                                 destination_operation::kUnlockCode,
                                                 destination_operation::kCheckCode,
                                                 destination_operation::kConfirmEncryption,
                                                 destination_operation::kEstablishEncryption};
  // A failed ASSERT in here returns from the lambda only, so the loops go on to the next
  // operation. The count is asserted first because the checks below index both events.
  const auto check = [&](std::string_view operation, const qm::testing::LogCapture& log) {
    const auto events = destination_events(log);
    ASSERT_EQ(events.size(), 2u) << operation;
    // 7 is the length of "run_id=", so the id starts just after it and runs to the next space:
    // "run_id=backup-412-x entry_id=…" gives "backup-412-x".
    const std::size_t at = events[0].find("run_id=") + 7;
    const std::string run = events[0].substr(at, events[0].find(' ', at) - at);
    // The id must begin with the operation word and this process's id; what follows the second
    // dash is left open.
    EXPECT_TRUE(run.starts_with(std::string(operation) + "-" + std::to_string(::getpid()) + "-"))
        << run;
    EXPECT_TRUE(events[0].starts_with("INFO backup_destination_open_intent run_id=" + run))
        << events[0];
    EXPECT_TRUE(events[0].ends_with(" operation=" + std::string(operation))) << events[0];
    // Compared whole, so an added or reordered field fails here. The run id comes from the first
    // event, which ties the two events to one run.
    EXPECT_EQ(events[1], "INFO backup_destination_opened run_id=" + run + " entry_id=" + entry_ +
                             " host=" + MotoSaved::address() + " kind=object_store");
  };
  for (const auto operation : keyed) {
    qm::testing::LogCapture log;
    auto opened = open_destination(*session_, ref(), operation, kind_.seams());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    // On a plain store the keyed open must answer the Plain state, with no envelope over the
    // transport.
    ASSERT_TRUE(std::holds_alternative<Store::Plain>(std::get<Store>(*opened).state));
    check(operation, log);
  }
  for (const auto operation : unkeyed) {
    qm::testing::LogCapture log;
    auto opened = open_destination_unkeyed(*session_, ref(), operation, kind_.seams());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    // The unkeyed open hands back the transport itself, so there is no state to look into.
    ASSERT_TRUE(std::holds_alternative<ObjectStoreTransport>(*opened));
    check(operation, log);
  }
}

}  // namespace qm::destination_dispatch::destination_open_moto_test

namespace qm::testing {
// The macro names the suite unqualified, so it has to stand in the suite's own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, OpenEncryptedRegistered, MotoSaved);
}  // namespace qm::testing
