// The fault mode of test builds (`--fault-plan FILE`; a release host has no
// such option): rules read from a JSON file, taken in order, read again
// whenever the file changes (which restarts their counts):
//
//   {"rules": [
//     {"route": "/backup/object/get/", "count": 2, "status": 503, "body": "{}"},
//     {"route": "/backup/space", "free_space": 1000},
//     {"route": "/backup/object/get/", "stall_before_head_ms": 2000},
//     {"route": "/backup/object/get/", "stall_mid_body_ms": 2000},
//     {"route": "/backup/object/get/", "cut_after": 40},
//     {"route": "/backup/object/head/", "raw": "HTTP/1.1 200 OK\r\n\r\n"},
//     {"route": "/backup/object/put/", "disk_bytes_per_second": 2000000},
//     {"certificate": "own" | "second" | "chained" | "expired", "count": 1}
//   ]}
//
// A request takes the first rule whose "route" begins its path (every path
// when absent) and that has count left ("count" absent: always); a rule with
// "status" answers in place of the route (the operation is not done), the
// others shape the real reply: its head held back, its body stopped half
// way, cut after so many bytes, or replaced by raw bytes; "free_space" is
// the free space the space and put routes see; "disk_bytes_per_second"
// writes a put's file through a disk that slow (host_slow_disk.h), its
// report left in the log. Certificate rules are taken
// per connection, before any request is read: the host presents its own
// leaf (so that a later rule meets a later connection), its second leaf (a
// key of its own), its leaf followed by an intermediate, or an expired leaf
// over its own key.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct FaultRule {
  std::string route;
  long count = -1;  // -1: always
  std::optional<int> status;
  std::string body;
  std::optional<std::uint64_t> free_space;
  std::chrono::milliseconds stall_before_head{0};
  std::chrono::milliseconds stall_mid_body{0};
  std::optional<std::size_t> cut_after;
  std::optional<std::string> raw;
  std::optional<std::uint64_t> disk_rate;  // bytes a second
  std::string certificate;                 // "own", "second", "chained", "expired" or empty
};

class FaultPlan {
 public:
  enum class Certificate { own, second, chained, expired };
  struct Connection {
    Certificate certificate = Certificate::own;
  };

  explicit FaultPlan(std::filesystem::path file) : file_(std::move(file)) {}

#ifdef QM_TEST_HOOKS
  // The rule a request for `path` takes, its count spent; nothing when none.
  std::optional<FaultRule> take_request(const std::string& path);
  // What the next connection presents.
  Connection take_connection();

  // Reads a plan's text; nothing when it is not a plan.
  static std::optional<std::vector<FaultRule>> parse(const std::string& text);
#else
  // A release host never makes a plan (it has no --fault-plan); these keep
  // the server's one path of code.
  std::optional<FaultRule> take_request(const std::string&) { return std::nullopt; }
  Connection take_connection() { return {}; }
#endif

 private:
  void reload_if_changed();  // with mutex_ held

  std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::timespec seen_{};
  std::uintmax_t seen_size_ = 0;
};

}  // namespace qm
