// The host program's start: its options, its state, its code shown, its
// server run until SIGTERM or SIGINT.
//
//   quillmark-host --listen IP:PORT --storage DIR [--state DIR] [--address IP:PORT]
//                  [--print-pairing [--pairing-ttl SECONDS]]
//
// --listen   where to listen (port 0: the system picks one)
// --storage  the folder backups are kept in; never made by the host, so an
//            unmounted disk is answered 503 instead of filling another
// --state    the host's key, certificate and pairings (default: the user's
//            data folder, "quillmark-host" inside it)
// --address  the address clients reach this host at, carried by the long
//            pairing code (default: the listen address; needed when
//            listening on every address)
// --print-pairing  show a short pairing code instead of the long one: it
//            pairs one more computer, within 10 minutes (--pairing-ttl,
//            1 to 86400 seconds) of the start (host_short_pairing.h)
//
// A start removes, from every pairing's folder below --storage, what puts
// of an earlier host process that was killed left (their temporary files):
// no put of its own is live yet.
//
// Test builds also take --fault-plan FILE and --request-log FILE
// (host_fault_plan.h). Standard output gets the listening address, the
// certificate pin and the pairing code (the terminal is the only place a
// code goes); standard error the log. A start that cannot write a new
// pairing (its state folder's disk full) shows "no new pairing code could
// be made (why)" in place of the code and serves the pairings it has.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/transport/host_address.h"
#include "host/host_short_pairing.h"

namespace qm {

struct HostOptions {
  StoredAddress listen{IpAddress(IpAddress::V4{127, 0, 0, 1}), 0};
  std::filesystem::path storage;
  std::optional<std::filesystem::path> state;
  std::optional<StoredAddress> address;
  bool print_pairing = false;
  std::chrono::seconds pairing_ttl = ShortCodePairing::kDefaultLifetime;
  std::filesystem::path fault_plan;
  std::filesystem::path request_log;
};

namespace host_program {

// Reads the arguments after the program's name; the error is the sentence
// shown before the usage line.
std::expected<HostOptions, std::string> parse_options(const std::vector<std::string>& args);

// Runs the host until a stop signal; answers the exit status.
int run(const HostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace host_program
}  // namespace qm
