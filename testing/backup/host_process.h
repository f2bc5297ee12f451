// The paired host under test: the real quillmark-host started on
// 127.0.0.1, port 0, with its state and storage in folders the test names,
// its port, pin and long pairing code read from its standard output, its log
// (standard error) kept in a file, and stopped by its process id (SIGTERM,
// then waited for) when the object goes.
//
//   testing::HostProcess host({.state = dir / "state", .storage = dir / "storage"});
//   host.address();   // "127.0.0.1:41234"
//   host.details();   // PairingDetails read from the code it showed
//
// A host started with "--print-pairing" shows a short code instead: code()
// is that code, and it has no details(). A host that could make no new
// pairing (its state folder's disk full) shows none: no_code() says why.
//
// The CTest fixture "paired_host" (host_fixture/main.cc) starts one host
// for every test that requires it and hands it over in a file;
// paired_host_fixture.h attaches a test program to it.
//
// HostSuite is the GoogleTest fixture that starts one host per test suite
// (SetUpTestSuite), so a group of cases pays for one start; its cases share
// the host, the state and the storage folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/transport/host_pairing.h"
#include "testing/test_support.h"

namespace qm::testing {

// The program, as built beside the tests.
std::string host_program();

struct HostStart {
  std::filesystem::path state;
  // Made by the test (or not: a host without its storage answers 503).
  std::filesystem::path storage;
  // Further options: "--fault-plan", file, "--request-log", file,
  // "--print-pairing", "--pairing-ttl", seconds.
  std::vector<std::string> options;
};

class HostProcess {
 public:
  // Starts the host and waits for its three lines; a host that does not
  // show them fails the test (ADD_FAILURE) and leaves port 0. Every
  // accessor stays safe to call on such a host: the test goes on to fail
  // on what it then tries, never to crash the test program.
  bool started() const { return port_ != 0; }
  explicit HostProcess(HostStart start);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;
  // The code as shown (long, or short with "--print-pairing"), and what a
  // long code carries. A host that showed no long code fails the test
  // (ADD_FAILURE) and answers details of no host: address "127.0.0.1:0",
  // a zero pin and a zero secret.
  const std::string& code() const { return code_; }
  const PairingDetails& details() const;
  // What the host showed in place of a long code it could not make ("(why);
  // the existing pairings are served"); empty when it showed one.
  const std::string& no_code() const { return no_code_; }
  // The pin the host showed (64 lower-case hexadecimal digits, no dashes)
  // and the secret (lower-case hexadecimal) of its long code, as an outside
  // client takes them.
  std::string pin_hex() const;
  std::string secret_hex() const;
  // The log so far.
  std::string log() const;
  const HostStart& start() const { return start_; }

  // SIGTERM by process id, then waits; answers the exit status (128 +
  // signal when it died of one). Called by the destructor if not before.
  // A host attached to (below) is not this object's to stop: -1.
  int stop();

  // Writes what attach reads (port, code, process id, folders) to
  // `fixture_file`, 0600 since the code carries the pairing's secret, and
  // leaves the host running past this object. False when the file could not
  // be written (the host is then stopped as usual).
  bool hand_over(const std::filesystem::path& fixture_file);
  // The host a hand_over left running, never stopped by the object; throws
  // std::runtime_error when `fixture_file` is missing or unreadable, so a
  // test run without the fixture fails.
  static std::unique_ptr<HostProcess> attach(const std::filesystem::path& fixture_file);

 private:
  friend class HostSuite;  // its host() stands one in when its set-up never ran
  HostProcess() = default;

  HostStart start_;
  std::filesystem::path log_file_;
  pid_t pid_ = -1;
  bool owned_ = true;
  std::uint16_t port_ = 0;
  std::string code_;
  std::string no_code_;
  CertificatePin pin_{};
  std::unique_ptr<PairingDetails> details_;
  // What details() answers when there are none.
  mutable std::unique_ptr<PairingDetails> none_;
};

// One host for a whole test suite, in a temporary folder with its storage
// folder made.
class HostSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // The suite's host; one that failed to start fails the test on its use
  // (HostProcess above), and a suite whose set-up never ran has one that
  // never started.
  static HostProcess& host();
  static const std::filesystem::path& folder() { return folder_->path(); }

 private:
  static inline std::unique_ptr<TempDir> folder_;
  static inline std::unique_ptr<HostProcess> host_;
};

}  // namespace qm::testing
