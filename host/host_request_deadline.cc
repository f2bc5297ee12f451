// HostServer's request-head deadline: the watchdog that shuts down every
// connection whose handshake and request head are not done within
// `head_deadline` of its accept, however the bytes trickle, and the mark
// that its head has been read.

#include <sys/socket.h>

#include <algorithm>

#include "host/host_server.h"

namespace qm {

void HostServer::watch_heads() {
  std::unique_lock lock(open_mutex_);
  while (!stopping_) {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [fd, open] : open_) {
      if (!open.head_due) continue;
      if (*open.head_due <= now) {
        ::shutdown(fd, SHUT_RDWR);  // the blocked read returns, the thread ends
        open.head_due.reset();
      } else {
        next = std::min(next, *open.head_due);
      }
    }
    watch_cv_.wait_until(lock, next);
  }
}

void HostServer::head_read(int fd) {
  std::lock_guard lock(open_mutex_);
  if (auto it = open_.find(fd); it != open_.end()) it->second.head_due.reset();
}

}  // namespace qm
