// Hooks for the process-level tests, switched on only by the environment
// variable QUILLMARK_TEST_HOOKS and absent otherwise. They never add a
// command; they slow down or break the tasks of existing ones so that tests
// can watch the runtime's ordering and fallbacks.
//
//   QUILLMARK_TEST_HOOKS="hold=health_check,is_notebook_open;abort=back_up_now"
//
// hold:  tasks of these commands wait at their start until `release` (the
//        headless event {"event":"test_release"}) opens the gate for good;
// abort: the blocking closures of these commands throw before their work;
// smoke: the window runs its smoke sequence (webkit_shell.cc) and drops the
//        listed paths on the page.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::lib {

class TestHooks {
 public:
  // Nothing when the variable is unset or empty.
  static std::unique_ptr<TestHooks> from_env();
  static std::unique_ptr<TestHooks> parse(std::string_view setting);

  // Waits for `release` when `command` is held.
  void maybe_hold(std::string_view command);
  void release();
  bool aborts(std::string_view command) const;
  // The values of a clause, or nullptr when the clause is absent.
  const std::vector<std::string>* clause(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> clauses_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

}  // namespace qm::lib
