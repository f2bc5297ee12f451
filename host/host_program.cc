#include "host/host_program.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "backup/transport/folder_transport.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_short.h"
#include "host/host_server.h"
#include "platform/app_data.h"
#include "platform/clock.h"
#include "platform/memory_dumps.h"

namespace qm::host_program {
namespace host_program_detail {

bool is_unspecified(const IpAddress& ip) {
  for (auto byte : ip.bytes()) {
    if (byte != 0) return false;
  }
  return true;
}

// Makes the state folder and its parents; the folder itself 0700.
bool make_state_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Waits for the next whole second and answers it: the first second the host
// serves in, so that every request signed before it started is refused.
std::int64_t wait_for_next_second() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
  std::this_thread::sleep_until(next);
  return unix_seconds(system_clock());
}

constexpr std::int64_t kLongestTtl = 86'400;

std::optional<std::chrono::seconds> read_ttl(std::string_view text) {
  std::int64_t seconds = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kLongestTtl) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// The pairing a short-code exchange hands over: a new one, with its own
// secret and storage folder, in a long code for the address clients reach.
ShortCodePairing::MakePairing pairing_maker(HostPairings& pairings, const StoredAddress& reached,
                                            const CertificatePin& pin) {
  return [&pairings, reached, pin]() -> std::expected<HandedPairing, PairingWriteError> {
    auto id = pairings.add_claimed();
    if (!id) return std::unexpected(std::move(id.error()));
    auto details = PairingDetails::make(reached.text(), pin, pairings.secret(*id));
    if (!details) return std::unexpected(PairingWriteError{details.error().display(), false});
    return HandedPairing{*id, host_pairing::render_code(*details)};
  };
}

// The long code of the pairing `id`, for the address clients reach.
std::expected<PairingCode, std::string> long_code(const HostPairings& pairings,
                                                  const std::string& id,
                                                  const StoredAddress& reached,
                                                  const CertificatePin& pin) {
  auto details = PairingDetails::make(reached.text(), pin, pairings.secret(id));
  if (!details) return std::unexpected(details.error().display());
  return host_pairing::render_code(*details);
}

// Removes what killed puts of earlier host processes left in every
// pairing's folder: their temporary files (named as the object writer
// names them, of this computer's processes that have ended), and the
// layout's folders that leave empty, as a pairing's lease does
// (FolderTransport::sweep_stale_temporaries). At the start no put of this
// process is live, and a pairing that never comes back would keep them.
void sweep_killed_puts(const std::filesystem::path& storage, const HostPairings& pairings) {
  for (const std::string& id : pairings.ids()) {
    // Only a folder below the storage folder (an id is a file's name).
    if (id.empty() || id == "." || id == "..") continue;
    FolderTransport(storage / id, id).sweep_stale_temporaries();
  }
}

}  // namespace host_program_detail

using namespace host_program_detail;

std::expected<HostOptions, std::string> parse_options(const std::vector<std::string>& args) {
  HostOptions options;
  bool has_listen = false;
  bool has_storage = false;
  bool has_ttl = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--print-pairing") {
      options.print_pairing = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--listen" || name == "--address") {
      auto address = StoredAddress::parse(value);
      if (!address)
        return std::unexpected(
            name + " must be an IP address and a port, as 127.0.0.1:9443 or [::1]:9443");
      if (name == "--listen") {
        options.listen = *address;
        has_listen = true;
      } else {
        options.address = *address;
      }
    } else if (name == "--storage") {
      options.storage = value;
      has_storage = true;
    } else if (name == "--state") {
      options.state = value;
    } else if (name == "--pairing-ttl") {
      const auto seconds = read_ttl(value);
      if (!seconds)
        return std::unexpected("--pairing-ttl must be a number of seconds from 1 to 86400");
      options.pairing_ttl = *seconds;
      has_ttl = true;
#ifdef QM_TEST_HOOKS
    } else if (name == "--fault-plan") {
      options.fault_plan = value;
    } else if (name == "--request-log") {
      options.request_log = value;
#endif
    } else {
      return std::unexpected("unknown option " + name);
    }
  }
  if (!has_listen || !has_storage) return std::unexpected("--listen and --storage are needed");
  if (has_ttl && !options.print_pairing)
    return std::unexpected("--pairing-ttl goes with --print-pairing");
  return options;
}

int run(const HostOptions& options, std::ostream& out, std::ostream& err) {
  std::mutex log_mutex;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    err << line << std::endl;
  };
  const auto data = app_data_folder();
  if (!options.state && !data) {
    log("no data folder (HOME or XDG_DATA_HOME) for the host's state: name one with --state");
    return 1;
  }
  const std::filesystem::path state = options.state ? *options.state : *data / "quillmark-host";
  if (!make_state_folder(state)) {
    log("cannot make the state folder " + state.string());
    return 1;
  }
  auto identity = host_identity::load_or_make(state);
  if (!identity) {
    log(identity.error());
    return 1;
  }
  auto pairings = HostPairings::load(state);
  if (!pairings) {
    log(pairings.error());
    return 1;
  }
  sweep_killed_puts(options.storage, *pairings);
  // A start that offers a short code shows no long code, and needs none.
  // One that cannot write a new pairing (its disk full) still serves every
  // pairing it has, and says why it shows no code.
  auto unclaimed = options.print_pairing
                       ? std::expected<std::string, PairingWriteError>(std::string())
                       : pairings->unclaimed();
  if (!unclaimed) log("no new pairing code could be made: " + unclaimed.error().message);
  if (!options.address && is_unspecified(options.listen.ip())) {
    log("listening on every address: name the one clients reach with --address IP:PORT");
    return 1;
  }

  // Stop signals are taken by this thread alone.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  HostSettings settings;
  settings.listen = options.listen;
  settings.storage = options.storage;
  settings.fault_plan = options.fault_plan;
  settings.request_log = options.request_log;
  const CertificatePin pin = identity->pin;
  std::optional<ShortCodePairing> short_pairing;  // outlives the server
  HostServer server(std::move(settings), std::move(*identity), *pairings, wait_for_next_second(),
                    log);
  auto port = server.listen();
  if (!port) {
    log(port.error());
    return 1;
  }
  const StoredAddress listening(options.listen.ip(), *port);
  const StoredAddress reached =
      options.address
          ? StoredAddress(options.address->ip(),
                          options.address->port() == 0 ? *port : options.address->port())
          : listening;
  out << "quillmark-host listening on " << listening.text() << "\n"
      << "certificate pin: " << fingerprint::to_hex(pin) << "\n";
  // Making the code moved the pairing's secret, or the short code's
  // password, through this thread's vector registers. The server's threads
  // begin with a copy of them, and the dynamic linker's first binding of a
  // call the libraries make (starting those threads, showing the code)
  // saves them all on the stack, where that copy would outlive them.
  const auto start_server = [&server] {
    clear_vector_registers();
    server.start();
  };
  if (options.print_pairing) {
    SecretBytes password = host_pairing_short::new_password();
    const ShortPairingCode code = host_pairing_short::render_code(
        password.bytes().first<host_pairing_short::kPasswordBytes>());
    short_pairing.emplace(std::move(password), pin, options.pairing_ttl, system_clock(),
                          pairing_maker(*pairings, reached, pin), log);
    server.offer_pairing(*short_pairing);
    start_server();
    const std::string lifetime = host_short_pairing::lifetime_text(options.pairing_ttl);
    log("a short pairing code is offered for " + lifetime);
    out << "the short code pairs one computer within " << lifetime << "\n"
        << "short pairing code: " << code.text() << std::endl;
  } else if (!unclaimed) {
    start_server();
    out << "no new pairing code could be made (" << unclaimed.error().message
        << "); the existing pairings are served" << std::endl;
  } else {
    auto code = long_code(*pairings, *unclaimed, reached, pin);
    if (!code) {
      log(code.error());
      return 1;
    }
    start_server();
    out << "pairing code: " << code->text() << std::endl;
  }
  // Showing the code moved it, or the short code's password, through this
  // thread's vector registers; the thread now waits for as long as the host
  // runs.
  clear_vector_registers();
  int signal = 0;
  sigwait(&stops, &signal);
  server.stop();
  return 0;
}

}  // namespace qm::host_program
