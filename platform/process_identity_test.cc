/*
 * Checks process and machine identities against the running system: this process, a forked child
 * followed from running through killed to reaped, and a temporary folder as the machine identity's
 * fallback. Only the name cases need no system state.
 */
#include "platform/process_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/test_support.h"

namespace qm::platform::process_identity_test {

// A child that sleeps until it is killed; reaped (or left a zombie) by the
// test.
pid_t sleeping_child() {
  const pid_t pid = ::fork();
  // The child must not return from here, or it would run the rest of the tests a second time.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(ProcessIdentity, ThisProcessRunsAndAnotherStartTimeDoesNot) {
  const ProcessIdentity me = this_process();
  EXPECT_EQ(me.pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(me.started, 0u);
  EXPECT_EQ(process_identity(me.pid), me);
  EXPECT_TRUE(still_running(me));
  // The same id with another start time is another process: this id's
  // earlier or later owner.
  EXPECT_FALSE(still_running({me.pid, me.started + 1}));
  // Id 0 and ids above INT32_MAX are turned down before /proc is read.
  EXPECT_FALSE(still_running({0, me.started}));
  EXPECT_FALSE(still_running({~std::uint64_t{0}, 1}));
}

TEST(ProcessIdentity, AKilledProcessIsGoneBeforeAndAfterItIsReaped) {
  const pid_t pid = sleeping_child();
  ASSERT_GT(pid, 0);
  std::optional<ProcessIdentity> child;
  for (int i = 0; i < 1000 && !child; ++i)
    child = process_identity(static_cast<std::uint64_t>(pid));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(still_running(*child));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Killed but not reaped: a zombie, whose work is over.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its stat still reads, with state Z: process_identity
  // gives nothing and still_running takes the readable entry as gone.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(still_running(*child));
  EXPECT_FALSE(process_identity(child->pid).has_value());
  // Reaping removes the /proc entry, so the next check goes through the ENOENT branch instead.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(still_running(*child));
}

TEST(ProcessIdentity, NamesCarryTheTag) {
  const ProcessIdentity who{1234, 56789};
  EXPECT_EQ(who.tag(), "1234-56789");
  // A second dash ends the start time, so "1234-56789-x-y.outside" parses as 1234 and 56789, while
  // "1234-5678x" fails because each number must be digits to its end.
  const struct {
    std::string_view name;
    std::optional<ProcessIdentity> want;
  } cases[] = {
      {"1234-56789", who},          {"1234-56789-abcDEF", who},   {"1234-56789-x-y.outside", who},
      {"1234-", std::nullopt},      {"1234", std::nullopt},       {"-56789", std::nullopt},
      {"0-56789", std::nullopt},    {"1234-5678x", std::nullopt}, {"x1234-56789", std::nullopt},
      {".tmpabcdef", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessIdentity::from_name(c.name), c.want) << c.name;
}

TEST(MachineIdentity, IsStableFromCallToCall) {
  testing::TempDir dir;
  const auto first = machine_identity(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(machine_identity(dir.path()), first);
  // Without a fallback folder a computer lacking both system files gives nothing, which value_or
  // lets pass; where one exists, the answer must match.
  EXPECT_EQ(machine_identity(std::nullopt).value_or(*first), *first);
}

}  // namespace qm::platform::process_identity_test
