// Hooks for the process-level tests, compiled in only with the build option
// QM_TEST_HOOKS and then switched on only by the environment variable
// QUILLMARK_TEST_HOOKS; absent otherwise. They never add a command; they slow
// down or break the tasks of existing ones so that tests can watch the
// runtime's ordering and fallbacks.
//
//   QUILLMARK_TEST_HOOKS="hold=health_check,is_notebook_open;abort=back_up_now"
//
// hold:  tasks of these commands wait at their start until `release` (the
//        headless event {"event":"test_release"}) opens the gate for good;
// throw: tasks of these commands throw std::bad_alloc at their start (once
//        held, when they are held too), as one that runs out of memory does;
// abort: the blocking closures of these commands throw before their work;
// unregistered: the run routine leaves these managed types out (by their
//        names, e.g. DropEventAllowList), so that a process test sees the
//        fatal lookup of a type that was never registered;
// smoke: the window runs its smoke sequence (webkit_shell.cc) and drops the
//        listed paths on the page;
// refuse: with `thread_start`, every thread of the platform layer's thread
//        start (the search backfill's) fails to start;
// pause: the named pause points (platform/pause_point.h) stop the program
//        for good once reached, writing "paused at <name>" on standard error,
//        for a test to kill it exactly there;
// wait:  the named pause points hold each thread that reaches them, writing
//        "waiting at <name>" on standard error, until `release` (as `hold`),
//        for a test to run other commands meanwhile;
// report: with `backup_session`, the setup hook writes what the backup
//        session started with as one line on standard error (write_backup_session_report);
//        with `process`, whether the process may be dumped (write_process_report);
// objectstore_ca: a certificate authority file the object-store agents
//        trust beside the system's store (a test store's);
// objectstore_resolve: CURLOPT_RESOLVE entries "host:port:address" for
//        those agents, so that a test's virtual-hosted bucket names reach
//        its store on loopback (http_agent_seams).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/http_agent.h"

namespace qm {
class BackupSession;
}

namespace qm::desktop {

#ifdef QM_TEST_HOOKS

class TestHooks {
 public:
  // Nothing when the variable is unset or empty.
  static std::unique_ptr<TestHooks> from_env();
  static std::unique_ptr<TestHooks> parse(std::string_view setting);

  // At the start of a task of `command`: waits for `release` when it is
  // held, then throws std::bad_alloc when it is listed under `throw`.
  void at_task_start(std::string_view command);
  void release();
  bool aborts(std::string_view command) const;
  // Whether clause `name` lists `value`.
  bool lists(std::string_view name, std::string_view value) const;
  // The values of a clause, or nullptr when the clause is absent.
  const std::vector<std::string>* clause(std::string_view name) const;
  // What the object-store agents the program builds are given: the
  // objectstore_ca and objectstore_resolve clauses.
  HttpAgentSeams http_agent_seams() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> clauses_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// The `report=backup_session` line: what the backup session started with,
// on standard error, the only way a process test can see the policy before
// the backup commands use it. Holds no secret.
void write_backup_session_report(BackupSession& session);

// The `report=process` line: "[quillmark] test hook: process dumpable=" and
// true or false, on standard error.
void write_process_report();

#else

// A build without the hooks: there never are any (the program does not read
// QUILLMARK_TEST_HOOKS), and the places that would ask them get the answers
// of hooks that are off.
class TestHooks {
 public:
  static std::unique_ptr<TestHooks> from_env() { return nullptr; }
  void at_task_start(std::string_view) {}
  void release() {}
  bool aborts(std::string_view) const { return false; }
  bool lists(std::string_view, std::string_view) const { return false; }
  const std::vector<std::string>* clause(std::string_view) const { return nullptr; }
  HttpAgentSeams http_agent_seams() const { return {}; }
};

inline void write_backup_session_report(BackupSession&) {}
inline void write_process_report() {}

#endif

}  // namespace qm::desktop
