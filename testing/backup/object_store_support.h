// Test support for the object-store transport (header only; its tests link
// the transport): a signing key, pauses recorded instead of slept, and the
// transport's request events read back from the captured log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/format/object_store_credential.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/object_store_transport.h"
#include "backup/transport/transport_limits.h"
#include "testing/backup/tls_peer.h"
#include "testing/test_support.h"

namespace qm::testing {

// An access key pair for signing; the tests that reach a real store pass
// the store's.
inline SecretAccessKey test_access_key(std::string_view id = "AKIDEXAMPLE",
                                       std::string_view secret = "wJalrXUtnFEMI/K7MDENG") {
  auto credential = ObjectStoreCredential::create(id, SecretBytes::from_text(secret));
  return SecretAccessKey::from_stored(std::move(credential).value()).value();
}

// "success", the reason of a DestinationUnavailable, or another error's
// debug form: what a transport's tests compare.
template <class T>
std::string reason_of(const SvcResult<T>& result) {
  if (result) return "success";
  if (const auto* unavailable = result.error().template get<svc_error::DestinationUnavailable>()) {
    return unavailable->reason;
  }
  return result.error().debug();
}

// The pauses a transport asked for, in order; slept for real only when
// `sleep` (so a test of the overall limit sees the time pass).
class RecordedPauses {
 public:
  explicit RecordedPauses(bool sleep = false) : sleep_(sleep) {}

  Sleeper sleeper() {
    return [this](std::chrono::milliseconds pause) {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(pause);
      }
      if (sleep_) std::this_thread::sleep_for(pause);
    };
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  bool sleep_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// The value of field `name` in a log line: a quoted text without its
// quotes, or a bare number; "" when the line has no such field.
inline std::string log_field(std::string_view line, std::string_view name) {
  const std::string needle = " " + std::string(name) + "=";
  const std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + needle.size());
  if (rest.starts_with('"')) return std::string(rest.substr(1, rest.find('"', 1) - 1));
  return std::string(rest.substr(0, rest.find_first_of(" \n")));
}

// The transport's request events, each "intent 1", "completed 2 503" or
// "failed 3 timeout" (the op without its "backup_transport_" stem, the
// attempt, then the status or the reason).
inline std::vector<std::string> transport_events(const LogCapture& capture) {
  std::vector<std::string> events;
  for (const auto& line : capture.lines_with("op=\"backup_transport_")) {
    std::string event = log_field(line, "op").substr(std::string_view("backup_transport_").size());
    event += " " + log_field(line, "attempt");
    if (event.starts_with("completed")) event += " " + log_field(line, "status");
    if (event.starts_with("failed")) event += " " + log_field(line, "reason");
    events.push_back(std::move(event));
  }
  return events;
}

struct PeerStoreOptions {
  ObjectStoreAddressing addressing = ObjectStoreAddressing::Path;
  TransportLimits limits;
  bool sleep = false;                     // pauses slept for real, not only recorded
  const TlsIdentity* identity = nullptr;  // the peer's; the test CA's leaf by default
  // When set, the transport's clock: moved by the pauses alone, so that the
  // overall limit is spent by pauses exactly, whatever the exchanges took.
  ManualClock* clock = nullptr;
};

// An object store played by the scripted TLS peer: bucket "bkt" in region
// "us-east-1", reached at "127.0.0.1:PORT" (path style) or "s3.test:PORT"
// with "bkt.s3.test" resolved to loopback (virtual-hosted), the test CA
// trusted. The transport is bound to the run "test-run"; its events are
// captured from the start.
class PeerStore {
 public:
  explicit PeerStore(std::vector<PeerStep> script = {}, PeerStoreOptions options = {})
      : peer(options.identity ? *options.identity : CertificateKit::shared().leaf(),
             std::move(script)),
        pauses(options.sleep),
        transport(make_transport(options)) {
    transport.bind_run("test-run");
  }

  // The host the requests name: "127.0.0.1:PORT" or "bkt.s3.test:PORT".
  std::string host() const { return transport.base_url().substr(8); }
  std::vector<std::string> events() const { return transport_events(log); }

  TempDir dir;
  LogCapture log;
  ScriptedTlsPeer peer;
  RecordedPauses pauses;
  ObjectStoreTransport transport;

 private:
  ObjectStoreTransport make_transport(const PeerStoreOptions& options) {
    const auto ca_file = dir / "ca.pem";
    CertificateKit::shared().write_ca_file(ca_file);
    const std::string port = std::to_string(peer.port());
    const bool path_style = options.addressing == ObjectStoreAddressing::Path;
    auto agent = transport::build_http_agent({ca_file, {"bkt.s3.test:" + port + ":127.0.0.1"}});
    auto made = ObjectStoreTransport::create(
        "destination-id",
        {"bkt", "us-east-1", (path_style ? "127.0.0.1:" : "s3.test:") + port, options.addressing},
        test_access_key(), std::move(agent),
        {options.limits, options.clock ? options.clock : &system_clock(), sleeper(options)});
    return std::move(made).value();
  }
  Sleeper sleeper(const PeerStoreOptions& options) {
    if (!options.clock) return pauses.sleeper();
    return [recorded = pauses.sleeper(), clock = options.clock](std::chrono::milliseconds pause) {
      recorded(pause);
      clock->advance(pause);
    };
  }
};

// A request's head lines after the request line, names lower-cased, in
// the order sent.
inline std::vector<std::pair<std::string, std::string>> request_headers(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view head = bytes.substr(0, bytes.find("\r\n\r\n"));
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    head.remove_prefix(std::min(head.size(), line.size() + 2));
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::move(name), std::string(value));
  }
  return headers;
}

// The request line's target ("/b/k%20x?..."), and the body after the head.
inline std::string request_target(std::string_view bytes) {
  const std::size_t start = bytes.find(' ') + 1;
  return std::string(bytes.substr(start, bytes.find(' ', start) - start));
}
inline std::string request_body(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(bytes.substr(end + 4));
}

}  // namespace qm::testing
