#include "backup/transport/http_agent.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "backup/objects/transfer_stop.h"
#include "backup/transport/decimal_size.h"
#include "platform/tcp_socket.h"
#include "platform/text.h"

namespace qm {
namespace http_agent_detail {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kMostIdle = 8;
constexpr milliseconds kLook{250};
constexpr std::string_view kSystemCaPath = "/etc/ssl/certs";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

// The state of one exchange the callbacks share.
struct Transfer {
  const HttpExchange* request = nullptr;
  CURL* easy = nullptr;
  // The head of the answer being read (the last one, after any 1xx).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> declared;
  bool head_done = false;
  bool streaming = false;                       // a 2xx with a sink: the body goes there
  std::uint64_t body_limit = kObjectSizeLimit;  // of the answer whose head is done
  std::vector<std::uint8_t> buffered;
  std::uint64_t delivered = 0;
  std::uint64_t sent = 0;
  // A failure a callback decided; it wins over libcurl's own code.
  std::optional<TransportErrorKind> failure;
  // When the exchange began, and its pace, told what has crossed.
  Steady::time_point start;
  AttemptPace* pace = nullptr;
  std::uint64_t received = 0;  // of the answer's body
  // The connection's socket, as the agent's callbacks last saw it opened.
  const curl_socket_t* socket = nullptr;

  // When the exchange must be over.
  Steady::time_point end() const;
  // Tells the pace what has crossed: the request body's bytes the server has
  // acknowledged (those handed over less those the system still holds,
  // which on a slow line may be megabytes) and the answer's received.
  void look() const;
};

std::string_view trim_http(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// `from` + `span`, the latest time there is rather than an overflow.
Steady::time_point saturating_after(Steady::time_point from, std::chrono::nanoseconds span) {
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::time_point::max() - from);
  return span >= room ? Steady::time_point::max()
                      : from + std::chrono::duration_cast<Steady::duration>(span);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Aborts the transfer with `kind`.
size_t fail_with(Transfer& t, TransportErrorKind kind) {
  t.failure = kind;
  return 0;  // fewer bytes than offered: libcurl ends the transfer
}

void end_of_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return;  // an interim answer; the real head follows
  t.head_done = true;
  t.streaming = t.request->sink != nullptr && is_success(status);
  t.body_limit = t.streaming          ? kObjectSizeLimit
                 : is_success(status) ? t.request->buffer_limit
                                      : kErrorBodyLimit;
}

Steady::time_point Transfer::end() const { return saturating_after(start, pace->deadline()); }

void Transfer::look() const {
  std::optional<std::uint64_t> queued;
  if (*socket != CURL_SOCKET_BAD) queued = tcp_socket::unacknowledged(*socket);
  const std::uint64_t held = std::min(queued.value_or(0), sent);
  const auto elapsed = Steady::now() - start;
  pace->moved(elapsed, sent - held + received);
  // Once it has crossed, the answer to a body is awaited within the
  // attempt limit from then. Where the system cannot tell, what was handed
  // over counts.
  const std::uint64_t length = request->body_length;
  if (length > 0 && sent == length && queued.value_or(0) == 0) pace->request_sent(elapsed);
}

// The agent's socket callbacks: each socket the handle opens is recorded,
// and forgotten as it is closed.
int on_socket_opened(void* slot, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<curl_socket_t*>(slot) = socket;
  return CURL_SOCKOPT_OK;
}

int on_socket_closed(void* slot, curl_socket_t socket) {
  auto& recorded = *static_cast<curl_socket_t*>(slot);
  if (recorded == socket) recorded = CURL_SOCKET_BAD;
  return ::close(socket);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.declared.reset();
    t.head_done = false;
    return line.size();
  }
  const std::string_view content = trim_http(line);
  if (content.empty()) {
    end_of_head(t);
    // A body declared beyond its limit is refused before a byte of it
    // (a HEAD answer declares the object's size, and brings no body).
    const bool has_body = t.request->method != HttpMethod::Head;
    if (t.head_done && has_body && t.declared && *t.declared > t.body_limit) {
      return fail_with(t, TransportErrorKind::ResponseTooLarge);
    }
    return line.size();
  }
  auto field = http_head::field(content);
  if (!field) return line.size();
  if (field->first == "content-length" && !t.declared) {
    t.declared = transport::decimal_size(field->second);
  }
  t.headers.push_back(std::move(*field));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data),
                                            size * count);
  const std::uint64_t held = t.streaming ? t.delivered : t.buffered.size();
  if (held + piece.size() > t.body_limit) return fail_with(t, TransportErrorKind::ResponseTooLarge);
  if (!t.streaming) {
    t.buffered.insert(t.buffered.end(), piece.begin(), piece.end());
    t.received += piece.size();
    return piece.size();
  }
  if (!write_all(*t.request->sink, piece)) return fail_with(t, TransportErrorKind::Connection);
  t.delivered += piece.size();
  t.received += piece.size();
  return piece.size();
}

// Whether the body's stop (ByteReader::stop) is set: the upload was cut on
// purpose, and is not to be tried again.
bool stopped(const HttpExchange& request) {
  return request.body != nullptr && !transfer_stop::check(request.body->stop());
}

size_t on_read(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t left = t.request->body_length - t.sent;
  if (left == 0) return 0;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  auto n = t.request->body->read({reinterpret_cast<std::uint8_t*>(data), room});
  if (!n || *n == 0) {  // failed, or ended before its declared length
    t.failure = stopped(*t.request) ? TransportErrorKind::StreamInterrupted
                                    : TransportErrorKind::Connection;
    return CURL_READFUNC_ABORT;
  }
  t.sent += *n;
  return *n;
}

TransportErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportErrorKind::ResponseTooLarge;
    case CURLE_PARTIAL_FILE:
      return TransportErrorKind::ShortRead;
    default:
      return TransportErrorKind::Connection;
  }
}

}  // namespace http_agent_detail

// One easy handle in its own multi handle: the multi keeps the handle's
// connections between exchanges and lets the agent run the transfer against
// a deadline it can move.
struct HttpAgent::Handle {
  // Declared first, so that it outlives the connections the multi closes.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::unique_ptr<CURLM, http_agent_detail::MultiDeleter> multi{curl_multi_init()};
  std::unique_ptr<CURL, http_agent_detail::EasyDeleter> easy{curl_easy_init()};
};

struct HttpAgent::Idle {
  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> handles;
};

HttpAgent::HttpAgent(HttpAgentSeams seams)
    : seams_(std::move(seams)), idle_(std::make_unique<Idle>()) {}

HttpAgent::~HttpAgent() = default;

std::unique_ptr<HttpAgent::Handle> HttpAgent::take() {
  {
    std::lock_guard lock(idle_->mutex);
    if (!idle_->handles.empty()) {
      auto handle = std::move(idle_->handles.back());
      idle_->handles.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void HttpAgent::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(idle_->mutex);
  if (idle_->handles.size() < http_agent_detail::kMostIdle) {
    idle_->handles.push_back(std::move(handle));
  }
}

ExchangeOutcome HttpAgent::exchange(const HttpExchange& request, AttemptPace& pace) {
  using namespace http_agent_detail;
  auto handle = take();
  if (!handle->multi || !handle->easy) return std::unexpected(ExchangeFailure{});
  CURL* easy = handle->easy.get();
  curl_easy_reset(easy);

  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.start = Steady::now();
  t.pace = &pace;
  t.socket = &handle->socket;

  // Only https, never a proxy, a redirect, a signal or a trace.
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kPiece));
  const std::string ca_file = seams_.ca_file.string();
  if (!ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, std::string(kSystemCaPath).c_str());
  }
  HeaderList resolve;
  for (const auto& entry : seams_.resolve) append(resolve, entry);
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  // The caller's headers, and none of libcurl's own but the framing.
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "content-length") continue;  // libcurl writes the body's
    append(headers, name + ": " + value);
  }
  append(headers, "Expect:");
  append(headers, "Accept:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Put:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      break;
    case HttpMethod::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (request.method == HttpMethod::Put) {
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body_length : 0));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  }
  if (request.method != HttpMethod::Head) {
    const std::uint64_t most = request.sink != nullptr
                                   ? kObjectSizeLimit
                                   : std::max(request.buffer_limit, kErrorBodyLimit);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(most));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &handle->socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &handle->socket);

  // The transfer, run here so that its deadline can follow the bytes that
  // cross.
  CURLM* multi = handle->multi.get();
  curl_multi_add_handle(multi, easy);
  bool timed_out = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    // An upload whose stop is set ends here, even once its last piece was
    // read: what the system still holds of it is dropped below.
    if (stopped(request)) {
      t.failure = TransportErrorKind::StreamInterrupted;
      break;
    }
    t.look();
    const auto now = Steady::now();
    const auto end = t.end();
    if (now >= end) {
      timed_out = true;
      break;
    }
    // Woken by the transfer, or at the latest each kLook to see what has
    // crossed while the system's buffers drain.
    const auto wait = std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(wait, kLook).count()), nullptr);
  }
  // A transfer cut short leaves its connection in no state to be reused;
  // what the system still holds of it is dropped, not sent on after it.
  const bool cut_short = timed_out || code != CURLE_OK || t.failure;
  if (cut_short && handle->socket != CURL_SOCKET_BAD) tcp_socket::abort_on_close(handle->socket);
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (cut_short) {
    handle.reset();
  } else {
    give_back(std::move(handle));
  }

  if (t.failure) return std::unexpected(ExchangeFailure{*t.failure, t.delivered});
  if (timed_out) return std::unexpected(ExchangeFailure{TransportErrorKind::Timeout, t.delivered});
  if (code != CURLE_OK) return std::unexpected(ExchangeFailure{kind_of(code), t.delivered});
  ObjectStoreResponse response;
  response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65'535L));
  response.headers = std::move(t.headers);
  if (t.streaming) {
    response.body = t.delivered;
  } else {
    response.body = std::move(t.buffered);
  }
  return response;
}

std::optional<std::pair<std::string, std::string>> http_head::field(std::string_view line) {
  using http_agent_detail::trim_http;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name = ascii_lower(trim_http(line.substr(0, colon)));
  if (name.empty()) return std::nullopt;
  return std::pair{std::move(name), std::string(trim_http(line.substr(colon + 1)))};
}

namespace transport {

std::shared_ptr<HttpAgent> build_http_agent(HttpAgentSeams seams) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<HttpAgent>(std::move(seams));
}

}  // namespace transport
}  // namespace qm
