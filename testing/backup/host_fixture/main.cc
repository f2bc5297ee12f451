// qm_host_fixture: the CTest fixture "paired_host", one quillmark-host for
// every test that requires it.
//
//   qm_host_fixture start DIR   empties DIR, starts the host on 127.0.0.1
//                               port 0 with DIR/state and DIR/storage, and
//                               writes DIR/fixture.json (0600) for
//                               HostProcess::attach
//   qm_host_fixture stop DIR    stops the host by the process id it saved
//
// Nothing secret is printed: the code stays in the fixture file.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "testing/backup/host_process.h"

namespace qm::testing::host_fixture_main_detail {

namespace fs = std::filesystem;

fs::path fixture_file(const fs::path& dir) { return dir / "fixture.json"; }

// The started host is not this program's child once it exits, so its end is
// seen from outside: gone, or a zombie its new parent has yet to reap.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto state_at = line.rfind(") ");
  return state_at == std::string::npos || line[state_at + 2] != 'Z';
}

// SIGTERM, up to ten seconds for it to go, then SIGKILL.
void stop(const fs::path& dir) {
  std::ifstream in(fixture_file(dir));
  const auto saved = nlohmann::json::parse(in, nullptr, false);
  fs::remove(fixture_file(dir));
  const pid_t pid = saved.is_object() ? saved.value("pid", -1) : -1;
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (running(pid)) ::kill(pid, SIGKILL);
}

int start(const fs::path& dir) {
  stop(dir);
  fs::remove_all(dir);
  fs::create_directories(dir / "storage");
  HostProcess host({dir / "state", dir / "storage", {}});
  if (host.port() == 0) return 1;
  if (!host.hand_over(fixture_file(dir))) {
    std::cerr << "qm_host_fixture: cannot write " << fixture_file(dir) << "\n";
    return 1;
  }
  std::cout << "quillmark-host " << host.pid() << " on " << host.address() << "\n";
  return 0;
}

}  // namespace qm::testing::host_fixture_main_detail

int main(int argc, char** argv) {
  using namespace qm::testing::host_fixture_main_detail;
  const std::string command = argc == 3 ? argv[1] : "";
  if (command == "start") return start(argv[2]);
  if (command == "stop") return stop(argv[2]), 0;
  std::cerr << "usage: qm_host_fixture start|stop DIR\n";
  return 2;
}
