// The host's server: a listener on one IP address and port, an accepting
// thread that gives each connection a thread of its own, TLS (1.2 or 1.3)
// with the host's one leaf, one HTTP/1.1 request per connection, then the
// connection is closed.
//
// Slow or idle clients cannot take the host from its paired clients: the
// handshake and the request head must be done within `head_deadline` of
// the accept (a watchdog shuts the socket down once it passes, however the
// bytes trickle), at most `per_address` connections of one IP address and
// `connections` in all are open at once (more are closed at once), and
// accepting goes on whatever the open connections are doing.
//
// A request is taken in this order, refused at the first step it fails:
// head within 16 KiB and well formed (400), route (404, 405); a pairing
// route then goes to the short-code pairing (its body above 4 KiB refused,
// 413, before it is read; no code offered: 404); any other to signature
// (401, nothing of the body read), the pairing's claim recorded on its first
// request (507 "pairing_not_recorded" when the state folder's disk is full,
// 500 for another failure), Content-Length above 2^31 (413), key rules
// (422), the storage folder present (503), free space for a put (507,
// host_space.h); then the body is read, its SHA-256 checked against the
// signed digest as it arrives (401 on a difference; nothing is stored) and
// the route served, a put's file written out to the disk as it arrives
// (folder_write_out.h) so that its answer waits for a few MiB at most. A
// disk that fills while a route writes is answered 507 too, never 500.
// Every socket read and write has the connection's time-out; writes never
// raise SIGPIPE. Each request leaves one line in the log: method, path, run
// id and status, never the Authorization value or a secret.
//
// Its parts: host_server_tls.h (contexts, the session), host_sockets.h,
// host_request_body.h, host_server_replies.h; the members are defined by
// job in host_server.cc, host_listener.cc, host_request_deadline.cc,
// host_storage_routes.cc, host_pairing_routes.cc and host_request_log.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/transport/host_address.h"
#include "host/host_admissions.h"
#include "host/host_fault_plan.h"
#include "host/host_identity.h"
#include "host/host_objects.h"
#include "host/host_pairings.h"
#include "host/host_routes.h"
#include "host/host_server_replies.h"
#include "host/host_short_pairing.h"
#include "host/host_signature_check.h"
#include "platform/fs.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qm {

struct HostRequestHead;

struct HostSettings {
  StoredAddress listen{IpAddress(IpAddress::V4{127, 0, 0, 1}), 0};
  // Never made by the host: while it is missing the object routes answer 503.
  std::filesystem::path storage;
  std::chrono::milliseconds read_timeout{30'000};
  // From the accept to the end of the request head, the handshake included.
  std::chrono::milliseconds head_deadline{5'000};
  std::size_t connections = 256;
  std::size_t per_address = 64;
  // Test builds only: the fault plan and the request log (empty: none).
  std::filesystem::path fault_plan;
  std::filesystem::path request_log;
};

class HostServer {
 public:
  // The space kept free below the storage folder, the `reserved` of the
  // space reply; a put that would eat into it, counting the puts admitted
  // and not yet ended, is refused with 507, unless it is one of the small
  // control objects (host_space.h, host_admissions.h). The space reply's
  // `available` is the room less those puts.
  static constexpr std::uint64_t kSpaceMargin = 67'108'864;
  // Bodies of the routes other than put are read whole, up to this size.
  static constexpr std::uint64_t kSmallBodyLimit = 65'536;

  HostServer(HostSettings settings, HostIdentity identity, HostPairings& pairings,
             std::int64_t started, std::function<void(const std::string&)> log);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Binds and listens; answers the port bound (the one asked for, or the
  // system's choice for port 0).
  std::expected<std::uint16_t, std::string> listen();
  // Serves the pairing routes with `pairing` (which must outlive the
  // server); before start(). Without it they answer 404.
  void offer_pairing(ShortCodePairing& pairing) { pairing_ = &pairing; }
  // Starts accepting connections.
  void start();
  // Closes the listener and every open connection and joins the threads.
  void stop();

 private:
  struct Connection;
  using ContextPtr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;
  using SteadyTime = std::chrono::steady_clock::time_point;
  // One open connection: its peer's address, its thread, and until its
  // head is read the time by which it must be.
  struct Open {
    std::string address;
    std::optional<SteadyTime> head_due;
    std::thread thread;
    bool done = false;
  };
  void accept_connections();
  // Registers an accepted socket from `address`; false when a cap refuses it.
  bool admit(int fd, const std::string& address);
  // The connection's thread: serves it, then marks it done.
  void run_connection(UniqueFd socket);
  // Joins the threads of connections that are done.
  void reap();
  // Shuts down every connection whose head is overdue, until stop().
  void watch_heads();
  void head_read(int fd);
  void serve(int fd);
  // Reads the head and the route's body, serves it and answers the reply;
  // nothing when the connection ended before a reply could be given.
  std::optional<int> take_request(Connection& connection);
  // The route's reply; nothing when the client went before it was whole.
  std::optional<HostReply> serve_request(Connection& connection);
  std::optional<HostReply> serve_pairing(Connection& connection, HostRoute route);
  // Whether the whole reply went out (a fault may cut it).
  bool send_reply(Connection& connection, const HostReply& reply);
  // The log line and the request log's entry; `head` null when unreadable.
  void record(const HostRequestHead* head, int status);
  SSL_CTX* context_for_next_connection();

  HostSettings settings_;
  HostIdentity identity_;
  HostPairings& pairings_;
  ShortCodePairing* pairing_ = nullptr;
  SignatureCheck signatures_;
  host_space::AdmissionLedger admissions_;  // the puts in flight, against the one disk
  std::function<void(const std::string&)> log_;
  ContextPtr context_;
  std::unique_ptr<FaultPlan> faults_;       // test builds with a plan only
  std::vector<ContextPtr> fault_contexts_;  // second, chained, expired
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::mutex open_mutex_;
  std::condition_variable watch_cv_;
  std::map<int, Open> open_;                        // by socket descriptor, guarded by open_mutex_
  std::map<std::string, std::size_t> per_address_;  // guarded by open_mutex_
  std::mutex request_log_mutex_;
  std::ofstream request_log_;
  std::thread acceptor_;
  std::thread watchdog_;
};

}  // namespace qm
