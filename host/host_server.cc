#include "host/host_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"
#include "host/host_objects.h"
#include "host/host_request.h"
#include "host/host_routes.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/tcp_socket.h"

namespace qm {
namespace host_server_detail {

constexpr std::size_t kChunk = 65'536;
constexpr std::uint64_t kLengthLimit = 2'147'483'648;

// One TLS session over an accepted socket.
class TlsStream {
 public:
  TlsStream(SSL_CTX* context, int fd) : ssl_(SSL_new(context), SSL_free) {
    // Writes pass MSG_NOSIGNAL: a client gone mid-reply fails the write
    // instead of ending the host.
    if (BIO* bio = tcp_socket::new_bio(fd); bio != nullptr && ssl_) SSL_set_bio(ssl_.get(), bio, bio);
  }
  bool handshake() {
    ERR_clear_error();
    return SSL_accept(ssl_.get()) == 1;
  }
  // At least one byte, or 0 at the end or on any failure (time-out included).
  std::size_t read_some(std::span<char> into) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_notify() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }

 private:
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

// ---- the request body, hashed as it arrives ------------------------------

// The body after the head: the bytes read with the head first, then the
// connection, never past Content-Length. Its last read checks the SHA-256
// of everything against the signed digest and fails on a difference, so
// that the folder's writer drops its temporary file. An unsigned body (the
// pairing routes') has no digest to meet.
class RequestBody final : public ByteReader {
 public:
  enum class Fault { none, cut, digest };

  RequestBody(TlsStream& stream, std::string early, std::uint64_t length,
              std::optional<Sha256Digest> signed_digest)
      : stream_(stream), early_(std::move(early)), left_(length), length_(length), signed_(signed_digest) {
    if (early_.size() > left_) early_.resize(static_cast<std::size_t>(left_));
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    if (left_ == 0) return finish();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::size_t n = 0;
    if (!early_.empty()) {
      n = std::min(want, early_.size());
      std::copy_n(early_.begin(), n, reinterpret_cast<char*>(buffer.data()));
      early_.erase(0, n);
    } else {
      n = stream_.read_some({reinterpret_cast<char*>(buffer.data()), want});
      if (n == 0) {
        fault_ = Fault::cut;
        return std::unexpected(IoError::from_errno(ECONNRESET));
      }
    }
    hash_.update(buffer.first(n));
    left_ -= n;
    return n;
  }

  // Reads the whole body into memory (the small bodies of the other routes).
  std::optional<std::string> read_whole() {
    std::string out;
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
      auto n = read(buffer);
      if (!n) return std::nullopt;
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
  }

  Fault fault() const { return fault_; }
  std::uint64_t length() const { return length_; }

 private:
  IoResult<std::size_t> finish() {
    if (!finished_) {
      finished_ = true;
      matched_ = !signed_ || hash_.finish() == *signed_;
    }
    if (matched_) return 0;
    fault_ = Fault::digest;
    return std::unexpected(IoError::from_errno(EBADMSG));
  }

  TlsStream& stream_;
  std::string early_;
  std::uint64_t left_;
  std::uint64_t length_;
  std::optional<Sha256Digest> signed_;
  Sha256 hash_;
  bool finished_ = false;
  bool matched_ = false;
  Fault fault_ = Fault::none;
};

// ---- replies --------------------------------------------------------------

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

HostReply coded(int status, std::string_view code) {
  return {status, "application/json", nlohmann::json{{"code", code}}.dump(), std::nullopt};
}

HostReply json_reply(const nlohmann::json& body) {
  return {200, "application/json",
          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
}

std::string head_of(const HostReply& reply) {
  const std::uint64_t length = reply.file ? reply.file->size : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// The bytes of a reply: its head and body, the file read piece by piece.
// `emit` takes each piece and answers false to stop.
bool for_each_piece(const HostReply& reply, const std::function<bool(std::string_view)>& emit) {
  if (!emit(head_of(reply))) return false;
  if (!reply.file) return reply.body.empty() || emit(reply.body);
  std::vector<char> buffer(kChunk);
  std::uint64_t left = reply.file->size;
  for (off_t at = 0; left > 0;) {
    const ssize_t n = ::pread(reply.file->fd.get(), buffer.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client sees a short body
    if (!emit({buffer.data(), static_cast<std::size_t>(n)})) return false;
    at += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool storage_present(const std::filesystem::path& storage) {
  return filesystem::open_root(storage).has_value();
}

// The pairing's folder below the storage folder, made when missing (but
// never the storage folder itself).
bool ensure_pairing_folder(const std::filesystem::path& folder) {
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

using ContextPtr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;

// A server context presenting `certificate` (followed by `chain` when
// given) over `key`: TLS 1.2 and 1.3, the library's default suites.
SSL_CTX* make_context(X509* certificate, EVP_PKEY* key, X509* chain) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  if (SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1 ||
      (chain != nullptr && SSL_CTX_add1_chain_cert(context, chain) != 1)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// The fault mode's other faces, in the order of FaultPlan::Certificate
// after `own`: a second leaf with a key of its own, the host's leaf with an
// intermediate after it, and an expired leaf over the host's key.
std::vector<ContextPtr> make_fault_contexts(const HostIdentity& identity) {
  std::vector<ContextPtr> out;
  const auto second_key = host_identity::new_key();
  const auto second = host_identity::self_signed(second_key.get());
  const auto intermediate = host_identity::self_signed(second_key.get());
  const auto expired = host_identity::self_signed(identity.key.get(), -24L * 60 * 60);
  out.emplace_back(make_context(second.get(), second_key.get(), nullptr), SSL_CTX_free);
  out.emplace_back(make_context(identity.certificate.get(), identity.key.get(), intermediate.get()),
                   SSL_CTX_free);
  out.emplace_back(make_context(expired.get(), identity.key.get(), nullptr), SSL_CTX_free);
  return out;
}

std::int64_t now_seconds() { return unix_seconds(system_clock()); }

// Sets the connection's time-outs; a failure leaves the system's defaults.
// The IP address of an accepted peer, as bytes: the key of its count.
std::string peer_address(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return {};
}

void prepare_socket(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// After the reply: whatever the client still sends (a body the host refused
// to read) is read and dropped for a moment, so that closing does not reset
// the connection before the client has read the reply.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[16384];
  for (std::size_t total = 0; total < (1u << 20);) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

std::string log_line(const HostRequestHead* head, int status) {
  std::string line = head ? head->method + " " + head->path : "- -";
  line += " ";
  line += head && !head->run_id.empty() ? head->run_id : "-";
  line += " " + std::to_string(status);
  return line;
}


using Log = std::function<void(const std::string&)>;

HostReply failed(const Log& log, const SvcFileError& error) {
  log("storage failure: " + error.display());
  return coded(500, "host_failed");
}

// The space a put may still take: the free space less the margin.
SvcResult<std::uint64_t> available(FolderTransport& objects, std::optional<std::uint64_t> free_space) {
  auto free = free_space ? SvcResult<std::uint64_t>(*free_space) : objects.available_space();
  if (!free) return free;
  return *free > HostServer::kSpaceMargin ? *free - HostServer::kSpaceMargin : 0;
}

std::optional<HostReply> put(FolderTransport& objects, const ObjectKey& key, RequestBody& body,
                             const Sha256Digest& digest, std::optional<std::uint64_t> free_space,
                             const Log& log) {
  const std::uint64_t length = body.length();
  auto room = available(objects, free_space);
  if (!room) return failed(log, room.error());
  if (length > *room) return coded(507, "insufficient_space");
  auto stored = objects.put_stream(key, body, length,
                                   [&](int fd) { return host_objects::label(fd, digest); });
  if (stored) {
    // A client has taken the lease: what killed writes and deletes of an
    // earlier host process left in the layout goes now, as at a folder the
    // client reaches.
    if (key.text() == Lease::kObjectKey) objects.sweep_stale_temporaries();
    return json_reply(nlohmann::json::object());
  }
  if (body.fault() == RequestBody::Fault::digest) return coded(401, "signature_refused");
  if (body.fault() == RequestBody::Fault::cut) return std::nullopt;
  return failed(log, stored.error());
}

nlohmann::json meta_of(const std::filesystem::path& root, const ObjectMeta& meta) {
  nlohmann::json out{{"key", meta.key}, {"size", meta.size}};
  auto key = ObjectKey::parse(meta.key);
  auto object = key ? host_objects::open(root, *key) : std::unexpected(IoError::from_errno(ENOENT));
  if (object) {
    if (auto digest = host_objects::digest(object->fd.get())) out["sha256"] = *digest;
  }
  return out;
}

std::optional<HostReply> serve_small(HostRoute route, FolderTransport& objects,
                                     const std::optional<ObjectKey>& key, const std::string& body,
                                     std::optional<std::uint64_t> free_space, const Log& log) {
  const auto open = [&] { return host_objects::open(objects.root(), *key); };
  switch (route) {
    case HostRoute::get: {
      auto object = open();
      if (!object && object.error().code == ENOENT) return coded(404, "object_missing");
      if (!object) return failed(log, svc_error::DestinationUnavailable{std::string(object.error().kind_text())});
      return HostReply{200, "application/octet-stream", {}, std::move(*object)};
    }
    case HostRoute::head: {
      auto object = open();
      if (!object && object.error().code == ENOENT) return json_reply({{"present", false}});
      auto digest = object ? host_objects::digest(object->fd.get()) : std::unexpected(object.error());
      if (!digest) return failed(log, svc_error::DestinationUnavailable{std::string(digest.error().kind_text())});
      return json_reply({{"present", true}, {"size", object->size}, {"sha256", *digest}});
    }
    case HostRoute::list: {
      auto prefix = host_routes::read_list_body(body);
      if (!prefix) return coded(400, "malformed_request");
      auto listed = objects.list(*prefix);
      if (!listed) return failed(log, listed.error());
      nlohmann::json entries = nlohmann::json::array();
      for (const auto& meta : *listed) entries.push_back(meta_of(objects.root(), meta));
      return json_reply({{"objects", std::move(entries)}});
    }
    case HostRoute::delete_object: {
      if (auto object = open(); !object && object.error().code == ENOENT) return coded(404, "object_missing");
      if (auto deleted = objects.delete_object(*key); !deleted) return failed(log, deleted.error());
      return json_reply(nlohmann::json::object());
    }
    case HostRoute::space: {
      auto room = available(objects, free_space);
      if (!room) return failed(log, room.error());
      return json_reply({{"available", *room}, {"reserved", HostServer::kSpaceMargin}});
    }
    case HostRoute::put:
    case HostRoute::pair_hello:
    case HostRoute::pair_confirm:
      break;
  }
  return coded(500, "host_failed");
}

}  // namespace host_server_detail

using namespace host_server_detail;

// What one connection's request needs while it is served.
struct HostServer::Connection {
  int fd;
  TlsStream& stream;
  std::string early;  // body bytes that came with the head
  HostRequestHead head;
  std::optional<FaultRule> fault;
};

HostServer::HostServer(HostSettings settings, HostIdentity identity, HostPairings& pairings,
                       std::int64_t started, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      pairings_(pairings),
      signatures_(started),
      log_(std::move(log)),
      context_(nullptr, SSL_CTX_free) {
  context_.reset(make_context(identity_.certificate.get(), identity_.key.get(), nullptr));
  if (!settings_.request_log.empty()) {
    request_log_.open(settings_.request_log, std::ios::app);
  }
  if (!settings_.fault_plan.empty()) {
    faults_ = std::make_unique<FaultPlan>(settings_.fault_plan);
    fault_contexts_ = make_fault_contexts(identity_);
  }
}

HostServer::~HostServer() { stop(); }

std::expected<std::uint16_t, std::string> HostServer::listen() {
  sockaddr_storage address{};
  const socklen_t size = settings_.listen.to_sockaddr(address);
  listener_.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) return std::unexpected("cannot make a socket: " + std::string(IoError::last().kind_text()));
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 256) != 0) {
    return std::unexpected("cannot listen on " + settings_.listen.text() + ": " +
                           std::string(IoError::last().kind_text()));
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const auto port = bound.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return port;
}

void HostServer::start() {
  acceptor_ = std::thread([this] { accept_connections(); });
  watchdog_ = std::thread([this] { watch_heads(); });
}

void HostServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  {
    std::lock_guard lock(open_mutex_);
    for (const auto& [fd, open] : open_) ::shutdown(fd, SHUT_RDWR);
  }
  watch_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (watchdog_.joinable()) watchdog_.join();
  // No connection is admitted any more: every thread left is joined here.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(open_mutex_);
    for (auto& [fd, open] : open_) threads.push_back(std::move(open.thread));
  }
  for (auto& thread : threads) thread.join();
}

void HostServer::accept_connections() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    UniqueFd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                              SOCK_CLOEXEC));
    reap();
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;  // the listener was shut down
    }
    if (!admit(socket.get(), peer_address(peer))) continue;  // closed at once
    const int fd = socket.get();
    std::lock_guard lock(open_mutex_);
    open_.at(fd).thread =
        std::thread([this, owned = std::move(socket)]() mutable { run_connection(std::move(owned)); });
  }
}

bool HostServer::admit(int fd, const std::string& address) {
  std::lock_guard lock(open_mutex_);
  if (stopping_ || open_.size() >= settings_.connections) return false;
  std::size_t& from_address = per_address_[address];
  if (from_address >= settings_.per_address) return false;
  ++from_address;
  open_[fd] = Open{address, std::chrono::steady_clock::now() + settings_.head_deadline, {}, false};
  watch_cv_.notify_all();
  return true;
}

void HostServer::run_connection(UniqueFd socket) {
  serve(socket.get());
  // Marked done before the descriptor closes, so that the watchdog never
  // shuts down a number the system has given to another connection.
  std::lock_guard lock(open_mutex_);
  Open& open = open_.at(socket.get());
  open.done = true;
  open.head_due.reset();
  if (--per_address_[open.address] == 0) per_address_.erase(open.address);
  ::shutdown(socket.get(), SHUT_RDWR);
  socket.reset();
}

void HostServer::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(open_mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      // A done connection's thread may still be returning; join waits for it.
      if (it->second.done && it->second.thread.joinable()) {
        finished.push_back(std::move(it->second.thread));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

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

SSL_CTX* HostServer::context_for_next_connection() {
  if (!faults_) return context_.get();
  const auto face = faults_->take_connection().certificate;
  if (face == FaultPlan::Certificate::own) return context_.get();
  return fault_contexts_.at(static_cast<std::size_t>(face) - 1).get();
}

void HostServer::serve(int fd) {
  prepare_socket(fd, settings_.read_timeout);
  TlsStream stream(context_for_next_connection(), fd);
  if (!stream.handshake()) return;
  Connection connection{fd, stream, {}, {}, std::nullopt};
  const auto status = take_request(connection);
  if (!status) return;
  stream.close_notify();
  drain(fd);
}

void HostServer::record(const HostRequestHead* head, int status) {
  log_(log_line(head, status));
  if (!request_log_.is_open()) return;
  nlohmann::json line{{"method", head ? head->method : ""},
                      {"path", head ? head->path : ""},
                      {"run", head ? head->run_id : ""},
                      {"content_length", head ? head->content_length : 0},
                      {"status", status}};
  std::lock_guard lock(request_log_mutex_);
  request_log_ << line.dump() << std::endl;
}

std::optional<int> HostServer::take_request(Connection& connection) {
  std::string buffer;
  std::optional<std::size_t> head_size;
  char piece[4096];
  while (!(head_size = host_request::head_length(buffer))) {
    if (buffer.size() > host_request::kHeadLimit) break;
    const std::size_t n = connection.stream.read_some(piece);
    if (n == 0) return std::nullopt;  // gone, silent past the time-out, or overdue
    buffer.append(piece, n);
  }
  head_read(connection.fd);
  HostReply reply;
  const HostRequestHead* head = nullptr;
  if (!head_size || *head_size > host_request::kHeadLimit) {
    reply = coded(400, "head_too_large");
  } else if (auto parsed = host_request::parse_head(std::string_view(buffer).substr(0, *head_size)); !parsed) {
    reply = coded(400, "malformed_request");
  } else {
    connection.head = std::move(*parsed);
    connection.early = buffer.substr(*head_size);
    head = &connection.head;
    if (faults_) connection.fault = faults_->take_request(connection.head.path);
    if (connection.fault && connection.fault->status) {
      reply = HostReply{*connection.fault->status, "application/json", connection.fault->body, std::nullopt};
    } else {
      auto served = serve_request(connection);
      if (!served) {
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
  if (fault && fault->stall_before_head.count() > 0) std::this_thread::sleep_for(fault->stall_before_head);
  if (fault && fault->raw) return connection.stream.write_all(*fault->raw);
  std::size_t budget = fault && fault->cut_after ? *fault->cut_after : SIZE_MAX;
  const std::size_t head_size = head_of(reply).size();
  const std::uint64_t body_size = reply.file ? reply.file->size : reply.body.size();
  std::uint64_t sent = 0;
  bool stalled = !(fault && fault->stall_mid_body.count() > 0);
  const bool whole = for_each_piece(reply, [&](std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t take = std::min(bytes.size(), budget);
      if (!stalled) {
        const std::uint64_t half = head_size + body_size / 2;
        if (sent < half) take = std::min<std::uint64_t>(take, half - sent);
        if (sent == half) {
          std::this_thread::sleep_for(fault->stall_mid_body);
          stalled = true;
        }
      }
      if (take == 0) return false;
      if (!connection.stream.write_all(bytes.substr(0, take))) return false;
      bytes.remove_prefix(take);
      budget -= take;
      sent += take;
    }
    return true;
  });
  return whole && budget != 0;
}

std::optional<HostReply> HostServer::serve_request(Connection& connection) {
  const HostRequestHead& head = connection.head;
  const auto route = host_routes::match(head.method, head.path);
  if (!route) return route.error() == 404 ? coded(404, "no_such_route") : coded(405, "method_not_allowed");
  if (host_routes::is_pairing(route->route)) return serve_pairing(connection, route->route);
  const auto signed_request =
      signatures_.check(head.method, head.path, head.authorization.value_or(""), now_seconds(), pairings_);
  if (!signed_request) return coded(401, "signature_refused");
  if (auto claimed = pairings_.claim(signed_request->pairing_id); !claimed) log_(claimed.error());
  const std::uint64_t limit = route->route == HostRoute::put ? kLengthLimit : kSmallBodyLimit;
  if (head.content_length > limit) return coded(413, "too_large");
  std::optional<ObjectKey> key;
  if (host_routes::takes_key(route->route)) {
    auto parsed = ObjectKey::parse(route->key);
    if (!parsed) {
      return HostReply{422, "application/json",
                   nlohmann::json{{"code", "key_invalid"}, {"message", parsed.error().display()}}.dump(),
                   std::nullopt};
    }
    key = std::move(*parsed);
  }
  const std::filesystem::path folder = settings_.storage / signed_request->pairing_id;
  if (!storage_present(settings_.storage) || !ensure_pairing_folder(folder)) {
    return coded(503, "host_not_a_destination");
  }
  RequestBody body(connection.stream, std::move(connection.early), head.content_length,
                   signed_request->body_sha256);
  FolderTransport objects(folder, signed_request->pairing_id);
  const auto free_space = connection.fault ? connection.fault->free_space : std::nullopt;
  if (route->route == HostRoute::put) {
    return put(objects, *key, body, signed_request->body_sha256, free_space, log_);
  }
  const auto small = body.read_whole();
  if (!small) {
    if (body.fault() == RequestBody::Fault::digest) return coded(401, "signature_refused");
    return std::nullopt;
  }
  return serve_small(route->route, objects, key, *small, free_space, log_);
}

std::optional<HostReply> HostServer::serve_pairing(Connection& connection, HostRoute route) {
  if (connection.head.content_length > ShortCodePairing::kBodyLimit) return coded(413, "too_large");
  RequestBody body(connection.stream, std::move(connection.early), connection.head.content_length,
                   std::nullopt);
  auto text = body.read_whole();
  if (!text) return std::nullopt;
  if (pairing_ == nullptr) return coded(404, "no_pairing_offered");
  auto answer = route == HostRoute::pair_hello ? pairing_->hello(*text) : pairing_->confirm(*text);
  wipe_string(*text);  // a confirmation
  return HostReply{answer.status, "application/json", std::move(answer.body), std::nullopt};
}

}  // namespace qm
