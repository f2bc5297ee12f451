/*
 * Runs a quillmark-host for the tests on a loopback port and learns its port, certificate pin and
 * pairing code from the lines it prints at start. Those lines come through a pipe, while standard
 * error goes to a log file beside the state folder. A host is owned by the object that started it
 * and ends with it, unless hand_over() saves its details to a fixture file; attach() then builds
 * an object in another process that uses the host but does not stop it. HostSuite keeps one host,
 * with its temporary folder, for a whole test suite.
 */
#include "testing/backup/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "backup/transport/host_pairing_short.h"
#include "platform/fs.h"
#include "platform/hex.h"

extern char** environ;

namespace qm::testing {
namespace host_process_detail {

constexpr int kStartLimitMs = 60'000;  // turns a hang into a failure, not a speed check

// What a host shows in place of its code when it could make none.
constexpr std::string_view kNoCode = "no new pairing code could be made ";

// Reads lines from `fd` until the three the host shows at start have come;
// answers the text read.
std::string read_start_lines(int fd) {
  std::string text;
  // One deadline covers the whole start: each poll waits only for the time left, so a host that
  // trickles output cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  // The text must end in a newline, or a read that stops in the middle of the code would pass as
  // complete. "pairing code: " also matches within "short pairing code: ".
  const auto shown = [&] {
    return text.ends_with('\n') && (text.find("pairing code: ") != std::string::npos ||
                                    text.find(kNoCode) != std::string::npos);
  };
  while (!shown()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    // Timeout, a failed poll and end of output all just end the loop; the constructor judges
    // whatever text has come.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Gives the rest of the line after the first `label`: "certificate pin: ab" followed by a newline
// gives "ab". A missing label gives an empty string. On a last line without a newline the computed
// length is huge, and substr() cuts it to the end of the text.
std::string value_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + label.size(), end - at - label.size());
}

// The details of no host, for a test that asks a host that never showed any.
PairingDetails no_host() {
  auto details = PairingDetails::make("127.0.0.1:0", CertificatePin{}, SecretBytes::zeroed(16));
  if (!details) std::abort();  // an address and secret within bounds
  return std::move(*details);
}

std::optional<PairingDetails> read_long_code(std::string_view code) {
  auto details = host_pairing::parse_code(code);
  if (!details) return std::nullopt;
  return std::move(*details);
}

}  // namespace host_process_detail

using namespace host_process_detail;

std::string host_program() { return QM_HOST_PROGRAM; }

// Failures are recorded as test failures and not thrown, so the object exists even when the host
// did not start. port_ is set only once the address, pin and code have been accepted, which is why
// the fixture program checks port() for 0.
HostProcess::HostProcess(HostStart start)
    : start_(std::move(start)), log_file_(start_.state.string() + ".log") {
  // Port 0 lets the system pick a free port, so hosts can run side by side; the real one is read
  // from the output.
  std::vector<std::string> argv{
      host_program(),          "--listen", "127.0.0.1:0",        "--storage",
      start_.storage.string(), "--state",  start_.state.string()};
  argv.insert(argv.end(), start_.options.begin(), start_.options.end());
  int out[2];
  // With O_CLOEXEC the host inherits neither end of the pipe, only the copy made as its descriptor
  // 1. Once this process closes its own write end, a host that exits early shows as end of output
  // and not as a wait until the deadline.
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn; the
  // list has to end in a null.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  UniqueFd output(out[0]);
  if (spawned != 0) {
    // With -1 here, stop() has nothing to signal.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << host_program();
    return;
  }
  const std::string text = read_start_lines(output.get());
  const std::string listening = value_after(text, "quillmark-host listening on 127.0.0.1:");
  const auto pin = fingerprint::parse_hex(value_after(text, "certificate pin: "));
  const bool short_code =
      std::ranges::find(start_.options, "--print-pairing") != start_.options.end();
  code_ = value_after(text, short_code ? "short pairing code: " : "pairing code: ");
  // Only a long code yields details; after a short one details_ stays empty, and details() reports
  // that if a test asks.
  if (auto details = short_code ? std::nullopt : read_long_code(code_)) {
    details_ = std::make_unique<PairingDetails>(std::move(*details));
  }
  const bool code_read =
      short_code ? host_pairing_short::parse_code(code_).has_value() : details_ != nullptr;
  no_code_ = value_after(text, std::string(kNoCode));
  // A host that says it could make no code still counts as started: no_code_ then holds the reason
  // it gave.
  if (listening.empty() || !pin || (!code_read && no_code_.empty())) {
    ADD_FAILURE() << "the host did not show its address, pin and code; it wrote:\n"
                  << text << log();
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(listening));
  pin_ = *pin;
}

HostProcess::~HostProcess() { stop(); }

int HostProcess::stop() {
  // Covers a host that never started, one already stopped, and one that belongs to somebody else.
  if (pid_ < 0 || !owned_) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Forgetting the process id makes a second stop() harmless; the system may since have given that
  // id to another process.
  pid_ = -1;
  // Death by a signal is reported as shells do it: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HostProcess::hand_over(const std::filesystem::path& fixture_file) {
  if (pid_ < 0 || port_ == 0) return false;
  const nlohmann::json saved{{"port", port_},
                             {"code", code_},
                             {"pid", pid_},
                             {"state", start_.state.string()},
                             {"storage", start_.storage.string()}};
  // The file is written under a temporary name and then renamed, so a reader finds either no
  // fixture file or a complete one.
  const auto temporary = fixture_file.string() + ".tmp";
  // The mode given to open() applies only to a file it creates, so fchmod() also narrows a
  // leftover one, before the pairing code is written.
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || ::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), saved.dump()) ||
      ::rename(temporary.c_str(), fixture_file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Given up only after the rename: if anything failed before, the destructor still stops the
  // host.
  owned_ = false;
  return true;
}

std::unique_ptr<HostProcess> HostProcess::attach(const std::filesystem::path& fixture_file) {
  const auto text = read_file(fixture_file);
  if (!text) {
    throw std::runtime_error("the paired_host fixture is not running: no " + fixture_file.string() +
                             " (run these tests through ctest)");
  }
  // Malformed JSON gives a discarded value instead of an exception. The is_object() test guards
  // value(), which throws on anything but an object; past the check below, `saved` is known to be
  // one.
  const auto saved = nlohmann::json::parse(*text, nullptr, false);
  auto details = host_pairing::parse_code(saved.is_object() ? saved.value("code", "") : "");
  if (!details) throw std::runtime_error(fixture_file.string() + " holds no host's pairing code");
  std::unique_ptr<HostProcess> host(new HostProcess());
  host->owned_ = false;
  host->start_ = {saved.value("state", ""), saved.value("storage", ""), {}};
  host->log_file_ = host->start_.state.string() + ".log";
  host->pid_ = saved.value("pid", -1);
  host->port_ = saved.value("port", std::uint16_t{0});
  host->code_ = saved.value("code", "");
  // The pin has to be taken before the next line moves the details away.
  host->pin_ = details->pin();
  host->details_ = std::make_unique<PairingDetails>(std::move(*details));
  return host;
}

std::string HostProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HostProcess::pin_hex() const { return to_hex(pin_.bytes); }

// Without a long code this records a failure but still returns a valid reference. The substitute
// is made once and kept in none_, so the reference lasts as long as this object.
const PairingDetails& HostProcess::details() const {
  if (details_) return *details_;
  ADD_FAILURE() << "the host at " << address() << " showed no long pairing code";
  if (!none_) none_ = std::make_unique<PairingDetails>(no_host());
  return *none_;
}

std::string HostProcess::secret_hex() const { return to_hex(details().shared_secret().bytes()); }

// A log that cannot be read gives an empty text, so this can be used within failure messages.
std::string HostProcess::log() const {
  auto text = read_file(log_file_);
  return text ? *text : std::string();
}

void HostSuite::SetUpTestSuite() {
  folder_ = std::make_unique<TempDir>();
  std::filesystem::create_directories(folder_->path() / "storage");
  host_ = std::make_unique<HostProcess>(
      HostStart{folder_->path() / "state", folder_->path() / "storage", {}});
}

// When no host was started, an unstarted one is put in its place, so the reference is valid and
// the failure is reported without a crash.
HostProcess& HostSuite::host() {
  if (!host_) {
    ADD_FAILURE() << "the suite's host was never started";
    host_ = std::unique_ptr<HostProcess>(new HostProcess());
  }
  return *host_;
}

void HostSuite::TearDownTestSuite() {
  // The host goes first: its destructor waits for the process to end, so nothing is still using
  // the folder when it is removed.
  host_.reset();
  folder_.reset();
}

}  // namespace qm::testing
