#include "testing/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qm::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ManualClock::ManualClock(std::chrono::system_clock::time_point utc) : utc_(utc) {}

std::chrono::system_clock::time_point ManualClock::now_utc() const {
  std::lock_guard lock(mu_);
  return utc_;
}

std::chrono::steady_clock::time_point ManualClock::now_monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::set_utc(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  utc_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                                          std::chrono::microseconds us) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + us;
}

struct LogCapture::Store {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(const Clock& clock) : store_(std::make_shared<Store>()) {
  struct Writer final : log::Writer {
    std::shared_ptr<Store> store;
    void write(std::string_view line) override {
      std::lock_guard lock(store->mu);
      store->lines.emplace_back(line);
    }
  };
  auto writer = std::make_unique<Writer>();
  writer->store = store_;
  previous_ = log::replace_for_testing(
      std::make_shared<log::Logger>(log::LoggerOptions{std::move(writer), &clock, false}));
}

LogCapture::~LogCapture() { log::replace_for_testing(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

std::vector<std::string> LogCapture::lines_for(std::string_view target) const {
  const std::string needle = " " + std::string(target) + ": ";
  return lines_with(needle);
}

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mu);
  store_->lines.clear();
}

std::string audit_event(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::size_t op = line.find("op=\"") + 4;
  std::string event(line.substr(op, line.find('"', op) - op));
  const std::size_t fields = line.find("fields=", op);
  if (fields == std::string_view::npos) return event;
  std::string_view rest = line.substr(fields + 7);
  if (rest.size() >= 2 && rest.front() == '"') rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty()) event += " " + std::string(rest);
  return event;
}

std::vector<std::string> leveled_events(const LogCapture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& line : log.lines_for(target)) out.push_back("INFO " + audit_event(line));
  for (const auto& line : log.lines_for(std::string(target) + "_failed")) {
    out.push_back("WARN " + audit_event(line));
  }
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_sized_file(const std::filesystem::path& path, std::string_view head, off_t size) {
  write_text(path, head);
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate failed");
}

UniqueFd listening_unix_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return UniqueFd();
  std::copy(path.native().begin(), path.native().end(), addr.sun_path);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 1) != 0) {
    return UniqueFd();
  }
  return sock;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProgramRun run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return run;
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  return run;
}

std::string source_dir() { return QM_SOURCE_DIR; }

}  // namespace qm::testing
