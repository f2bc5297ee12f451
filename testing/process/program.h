// Test support for the process-level tests: a child process with pipes on
// its standard streams, read line by line. Every wait is bounded only to turn
// a hang into a failure, never to check speed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_support.h"

extern char** environ;

namespace qm::testing {

// The program under test: built beside the test executables.
inline std::string quillmark_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillmark").string();
}

// The audit trail the program wrote with XDG_DATA_HOME at `data_home`: its
// day files, one after another.
inline std::string audit_trail(const std::filesystem::path& data_home) {
  std::string text;
  for (const auto& f :
       std::filesystem::directory_iterator(data_home / "com.kestrelia.quillmark" / "logs")) {
    text += qm::testing::read_text(f.path());
  }
  return text;
}

class ChildProcess {
 public:
  static constexpr int kOutputPipeBytes = 1 << 20;
  // A line at least this long, read whole, is handed over without a copy.
  static constexpr std::size_t kTakenWhole = 64 * 1024;

  // Starts `argv` with this process's environment, `env` set on top of it
  // and the variables in `unset` removed.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& unset = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    // A large answer passes in a few long writes, not in many of the
    // default 64 KiB (best effort: the system may cap the size).
    (void)::fcntl(out[0], F_SETPIPE_SZ, kOutputPipeBytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      bool dropped = env.contains(name);
      for (const auto& u : unset) dropped = dropped || u == name;
      if (!dropped) vars.push_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~ChildProcess() {
    close_input();
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write_line(const std::string& line) {
    const std::string data = line + "\n";
    return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, or nothing at its end (or after
  // `limit_ms` without output). Standard error is collected meanwhile, so
  // the child never blocks on it.
  std::optional<std::string> read_line(int limit_ms = 60'000) {
    for (;;) {
      // Only what came since the last look is searched: a long line (a
      // large answer) arrives in many reads.
      if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line;
        if (nl + 1 == buffer_.size() && nl >= kTakenWhole) {
          // A long line that is all there is: taken, not copied.
          line = std::move(buffer_);
          line.pop_back();
          buffer_.clear();
        } else {
          line = buffer_.substr(0, nl);
          buffer_.erase(0, nl + 1);
        }
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (out_eof_ || !pump(limit_ms)) return std::nullopt;
    }
  }

  // Closes standard input, waits for the end and answers the exit status
  // (128 + signal when killed). The rest of standard output stays readable.
  int wait() {
    close_input();
    while (!(out_eof_ && err_eof_) && pump(60'000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there on either output; false when nothing came in time.
  bool pump(int limit_ms) {
    pollfd p[2] = {{out_eof_ ? -1 : out_, POLLIN, 0}, {err_eof_ ? -1 : err_, POLLIN, 0}};
    if (::poll(p, 2, limit_ms) <= 0) return false;
    if (p[0].revents) take(out_, buffer_, out_eof_);
    if (p[1].revents) take(err_, stderr_, err_eof_);
    return true;
  }

  // One read of `fd` into `into`; at its end (or a failure) sets `eof`. A
  // long answer is read straight into the string in pieces as large as the
  // pipe, and the string's room grows by doubling, not by each piece.
  static void take(int fd, std::string& into, bool& eof) {
    constexpr std::size_t kPiece = kOutputPipeBytes;
    const std::size_t had = into.size();
    ssize_t n = 0;
    into.resize_and_overwrite(had + kPiece, [&](char* data, std::size_t) {
      n = ::read(fd, data + had, kPiece);
      return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n <= 0) eof = true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool out_eof_ = false, err_eof_ = false;
  bool exited_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  std::string stderr_;
};

// The session bus of the program under test: under the Secret Service
// fixture (testing/secret_service/with-secret-service.sh) the fixture's own
// private bus; anywhere else an address in `data_home` where nobody listens,
// so that no run reaches the bus (and the keyring) of the session the tests
// were started from.
inline std::string program_session_bus(const std::filesystem::path& data_home) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (std::getenv("QM_SECRET_SERVICE_FIXTURE") != nullptr && bus != nullptr) return bus;
  // A D-Bus address value escapes every byte outside [-0-9A-Za-z_/.\\*].
  std::string address = "unix:path=";
  for (const unsigned char c : (data_home / "no-session-bus").string()) {
    if (std::isalnum(c) ||
        std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos) {
      address += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      address += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return address;
}

// The environment of the program under test: its application data folder
// under `data_home`, its cache folder (and with it its work folder,
// platform/work_folder.h) as `data_home`/cache, and its session bus
// (program_session_bus).
inline std::map<std::string, std::string> program_env(const std::filesystem::path& data_home) {
  return {{"XDG_DATA_HOME", data_home.string()},
          {"XDG_CACHE_HOME", (data_home / "cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", program_session_bus(data_home)}};
}

#ifdef QM_TEST_HOOKS
// The same with the test hooks `hooks` when there are any. Only a build with
// the hooks has this: a test that asks for them lives in a *_hooks_test.cc
// file, which only such a build compiles (cmake/QuillmarkModule.cmake).
inline std::map<std::string, std::string> program_env(const std::filesystem::path& data_home,
                                                      std::string hooks) {
  std::map<std::string, std::string> env = program_env(data_home);
  if (!hooks.empty()) env["QUILLMARK_TEST_HOOKS"] = std::move(hooks);
  return env;
}
#endif

// Starts the program under test with `flags`, `env` on top of this process's
// environment and the variables in `unset` removed. The test hooks are only
// those `env` sets: this process's own never reach the program.
inline ChildProcess start_quillmark(std::vector<std::string> flags,
                                    const std::map<std::string, std::string>& env,
                                    std::vector<std::string> unset = {}) {
  flags.insert(flags.begin(), quillmark_program());
  unset.push_back("QUILLMARK_TEST_HOOKS");  // a setting in `env` still wins
  return ChildProcess(std::move(flags), env, unset);
}

}  // namespace qm::testing
