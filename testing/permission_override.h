// Lets a test running as root meet a folder it cannot list: root normally
// overrides file permissions, so a folder with mode 000 stays readable.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace qm::testing {

// Runs `body` on a thread of its own that cannot override file permissions:
// it drops, for itself only, the capabilities that let root list any folder,
// so a folder with mode 000 really cannot be listed. Answers the body's
// report; "" means all was as expected.
inline std::string run_without_permission_override(const std::function<std::string()>& body) {
  std::string report;
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      report = "capget failed";
      return;
    }
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // The raw call changes the calling thread's credentials only.
    if (::syscall(SYS_capset, &header, data) != 0) {
      report = "capset failed";
      return;
    }
    report = body();
  });
  worker.join();
  return report;
}

}  // namespace qm::testing
