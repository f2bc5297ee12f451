// HostServer's life and one connection's request: the contexts made at
// construction, start and stop, and per connection the handshake, the
// request head read and answered, the reply sent as a fault may shape it.
// The other members are defined by job: host_listener.cc (the listener
// and the caps), host_request_deadline.cc (the head's watchdog),
// host_storage_routes.cc (routing and the signed routes),
// host_pairing_routes.cc and host_request_log.cc.
#include "host/host_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "host/host_request.h"
#include "host/host_server_connection.h"
#include "host/host_server_replies.h"
#include "host/host_server_tls.h"
#include "host/host_sockets.h"

namespace qm {

HostServer::HostServer(HostSettings settings, HostIdentity identity, HostPairings& pairings,
                       std::int64_t started, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      pairings_(pairings),
      signatures_(started),
      log_(std::move(log)),
      context_(nullptr, SSL_CTX_free) {
  // Uses the members, not the parameters, which have been moved from by now.
  context_.reset(
      host_server_tls::make_context(identity_.certificate.get(), identity_.key.get(), nullptr));
  if (!settings_.request_log.empty()) {
    request_log_.open(settings_.request_log, std::ios::app);
  }
  // faults_ stays null without a plan, and the other members take that as the sign to behave
  // normally.
  if (!settings_.fault_plan.empty()) {
    faults_ = std::make_unique<FaultPlan>(settings_.fault_plan);
    fault_contexts_ = host_server_tls::make_fault_contexts(identity_);
  }
}

HostServer::~HostServer() { stop(); }

void HostServer::start() {
  acceptor_ = std::thread([this] { accept_connections(); });
  watchdog_ = std::thread([this] { watch_heads(); });
}

void HostServer::stop() {
  // Lets the destructor call this again after an explicit stop without joining twice.
  if (stopping_.exchange(true)) return;
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  {
    std::lock_guard lock(open_mutex_);
    // Wakes threads blocked on their sockets; without it the joins below could wait for a silent
    // client.
    for (const auto& [fd, open] : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // If the watchdog misses this between its check and its wait, it still wakes within a second,
  // the longest it ever waits.
  watch_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (watchdog_.joinable()) watchdog_.join();
  // No connection is admitted any more: every thread left is joined here.
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined after its release: a connection thread
    // takes the same mutex in head_read, so joining while holding it could deadlock.
    std::lock_guard lock(open_mutex_);
    for (auto& [fd, open] : open_) threads.push_back(std::move(open.thread));
  }
  for (auto& thread : threads) thread.join();
}

SSL_CTX* HostServer::context_for_next_connection() {
  if (!faults_) return context_.get();
  const auto face = faults_->take_connection().certificate;
  if (face == FaultPlan::Certificate::own) return context_.get();
  // The fault contexts leave out the host's own certificate, hence the shift by one: face 1 is at
  // index 0.
  return fault_contexts_.at(static_cast<std::size_t>(face) - 1).get();
}

void HostServer::serve(int fd) {
  host_sockets::prepare_socket(fd, settings_.read_timeout);
  host_server_tls::TlsStream stream(context_for_next_connection(), fd);
  if (!stream.handshake()) return;
  Connection connection{fd, stream, {}, {}, std::nullopt};
  const auto status = take_request(connection);
  // A request that broke off or a reply that was cut gets no close_notify, so the client can tell
  // it from a complete one.
  if (!status) return;
  stream.close_notify();
  host_sockets::drain(fd);
}

std::optional<int> HostServer::take_request(Connection& connection) {
  using host_server_replies::coded;
  std::string buffer;
  std::optional<std::size_t> head_size;
  char piece[4096];
  // The whole buffer is searched after every read, so an empty line split across two reads is
  // found. The limit is tested before reading, so the buffer can reach 16384 + 4096 = 20480 bytes,
  // possibly with the start of the body among them.
  while (!(head_size = host_request::head_length(buffer))) {
    if (buffer.size() > host_request::kHeadLimit) break;
    const std::size_t n = connection.stream.read_some(piece);
    if (n == 0) return std::nullopt;  // gone, silent past the time-out, or overdue
    buffer.append(piece, n);
  }
  // Must come before the body is read, or the watchdog would shut down a long upload once the
  // head's deadline passed.
  head_read(connection.fd);
  HostReply reply;
  const HostRequestHead* head = nullptr;
  // The second test is for a head whose end did turn up, but beyond the limit, in the last piece
  // read.
  if (!head_size || *head_size > host_request::kHeadLimit) {
    reply = coded(400, "head_too_large");
  } else if (auto parsed = host_request::parse_head(std::string_view(buffer).substr(0, *head_size));
             !parsed) {
    reply = coded(400, "malformed_request");
  } else {
    connection.head = std::move(*parsed);
    connection.early = buffer.substr(*head_size);
    head = &connection.head;
    // Taken only after the head has parsed, so a malformed request uses up no rule of the plan. A
    // rule with a status answers in place of serve_request, which then does not run.
    if (faults_) connection.fault = faults_->take_request(connection.head.path);
    if (connection.fault && connection.fault->status) {
      reply = HostReply{*connection.fault->status, "application/json", connection.fault->body,
                        std::nullopt};
    } else {
      auto served = serve_request(connection);
      if (!served) {
        // Status 0 in the logs marks a request that ended without a reply.
        record(head, 0);
        return std::nullopt;
      }
      reply = std::move(*served);
    }
  }
  // Recorded before the reply goes out, so that a client holding its answer
  // finds the request in the logs.
  record(head, reply.status);
  const bool sent = send_reply(connection, reply);
  if (!sent) return std::nullopt;
  return reply.status;
}

bool HostServer::send_reply(Connection& connection, const HostReply& reply) {
  const FaultRule* fault = connection.fault ? &*connection.fault : nullptr;
  if (fault && fault->stall_before_head.count() > 0) {
    std::this_thread::sleep_for(fault->stall_before_head);
  }
  // Raw bytes replace the whole reply, so neither the cut nor the stall halfway applies to them.
  if (fault && fault->raw) return connection.stream.write_all(*fault->raw);
  // Counts head and body bytes together; SIZE_MAX stands for no cut.
  std::size_t budget = fault && fault->cut_after ? *fault->cut_after : SIZE_MAX;
  const std::size_t head_size = host_server_replies::head_of(reply).size();
  const std::uint64_t body_size = reply.file ? reply.file->size : reply.body.size();
  std::uint64_t sent = 0;
  bool stalled = !(fault && fault->stall_mid_body.count() > 0);
  const bool whole = host_server_replies::for_each_piece(reply, [&](std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t take = std::min(bytes.size(), budget);
      if (!stalled) {
        // With a head of 200 bytes and a body of 1000, half is 700: pieces are trimmed to end
        // exactly there, then the sleep happens once before the rest goes out.
        const std::uint64_t half = head_size + body_size / 2;
        if (sent < half) take = std::min<std::uint64_t>(take, half - sent);
        if (sent == half) {
          std::this_thread::sleep_for(fault->stall_mid_body);
          stalled = true;
        }
      }
      // Only a spent budget brings take to 0 here, since bytes is not empty and the trim to half
      // leaves at least 1.
      if (take == 0) return false;
      if (!connection.stream.write_all(bytes.substr(0, take))) return false;
      bytes.remove_prefix(take);
      budget -= take;
      sent += take;
    }
    return true;
  });
  // A cut set at exactly the reply's length sends every byte but leaves a budget of 0, and still
  // counts as cut.
  return whole && budget != 0;
}

}  // namespace qm
