// Destinations on a paired host of the tests: the real quillmark-host on
// loopback (host_process.h), reached by HostTransport with the pairing the
// host showed. A HostDestination starts a host of its own, with empty
// storage, for each destination the conformance suites build, since the
// suites want an empty destination every time and a host keeps one storage
// per pairing. A HostBehindRelay reaches one of its own over a slow line.
//
// Header only; the including program links the transport library and
// qm_testing_backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backup/transport/host_transport.h"
#include "testing/backup/host_process.h"
#include "testing/backup/pacing_relay.h"
#include "testing/test_support.h"

namespace qm::testing {

// A transport built from a pairing's details, bound to `run`; reaching the
// host at `address` when one is given (a relay in front of it).
inline HostTransport paired_transport(const PairingDetails& details, HostTiming timing = {},
                                      std::string run = "host-run", std::string_view address = {}) {
  auto tls = host_tls::pinned_config(details.pin());
  if (!tls) throw std::runtime_error(tls.error().debug());
  auto made = HostTransport::create(address.empty() ? details.address() : address,
                                    details.shared_secret().clone(), "destination-id",
                                    std::move(*tls), std::move(timing));
  if (!made) throw std::runtime_error(made.error().debug());
  made->bind_run(std::move(run));
  return std::move(*made);
}

// A transport to `host` built from the pairing it showed, bound to `run`.
inline HostTransport paired_transport(const HostProcess& host, HostTiming timing = {},
                                      std::string run = "host-run") {
  return paired_transport(host.details(), std::move(timing), std::move(run));
}

// A host of its own in a temporary folder, its storage made.
class OwnHost {
 public:
  explicit OwnHost(std::vector<std::string> options = {})
      : host_((
            std::filesystem::create_directories(folder_.path() / "storage"),
            HostStart{folder_.path() / "state", folder_.path() / "storage", std::move(options)})) {}

  HostProcess& host() { return host_; }
  const HostProcess& host() const { return host_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
  HostProcess host_;
};

// A host of its own reached two ways: straight, under the product's
// limits, and over a slow line (a PacingRelay at `pace`) under `limits`;
// both bound to a run. The link of the slow-line suites (slow_link_suite.h).
class HostBehindRelay {
 public:
  static TransportLimits product_limits() { return paired_host_limits(); }

  // `reset_up_after`: as PacingRelay's.
  HostBehindRelay(LinkPace pace, TransportLimits limits, std::uint64_t reset_up_after = 0)
      : relay_(own_.host().port(), pace, reset_up_after),
        direct_(paired_transport(own_.host())),
        relayed_(paired_transport(own_.host().details(), HostTiming{std::move(limits)}, "host-run",
                                  relay_.address())) {}

  HostTransport& transport() { return relayed_; }
  HostTransport& direct() { return direct_; }
  const PacingRelay& relay() const { return relay_; }

 private:
  OwnHost own_;
  PacingRelay relay_;
  HostTransport direct_;
  HostTransport relayed_;
};

struct HostDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }
  // The host answers a delete of an absent object 404 "object_missing".
  static constexpr bool kDeleteReportsMissing = true;

  HostDestination() : client(paired_transport(own.host())) {}
  HostTransport& transport() { return client; }
  // The folder its objects lie in as files: the pairing's own below the
  // host's storage, the only one there once an object was put.
  std::filesystem::path stored_folder() const {
    for (const auto& entry : std::filesystem::directory_iterator(own.folder() / "storage")) {
      if (entry.is_directory()) return entry.path();
    }
    throw std::runtime_error("the host stores nothing yet");
  }

  OwnHost own;
  HostTransport client;
};

}  // namespace qm::testing
