// The outside client of the paired host's tests (peers/host_client.py):
// Debian's python3 with ssl, http.client, hmac and hashlib only, sharing no
// code with ours, started once and asked one JSON line at a time.
//
//   testing::PythonHostClient peer;
//   auto reply = peer.call(peer.request(host, "POST", "/backup/object/put/a", "body"));
//   reply["status"]  // 200
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "testing/backup/host_process.h"
#include "testing/process/program.h"

namespace qm::testing {

class PythonHostClient {
 public:
  PythonHostClient()
      : child_({"/usr/bin/python3",
                (std::filesystem::path(source_dir()) / "testing/backup/peers/host_client.py")
                    .string()},
               {}) {}

  // One line asked, one answered (an {"error": ...} when the peer died).
  nlohmann::json call(const nlohmann::json& line) {
    if (!child_.write_line(line.dump())) return {{"error", "the peer is gone"}};
    auto answer = child_.read_line(120'000);
    if (!answer) return {{"error", "no answer: " + child_.stderr_text()}};
    return nlohmann::json::parse(*answer);
  }

  // A signed request to `host` with the secret of its code.
  static nlohmann::json request(const HostProcess& host, std::string method, std::string path,
                                std::string body = {}) {
    return {{"address", host.address()},   {"pin", host.pin_hex()},   {"secret", host.secret_hex()},
            {"method", std::move(method)}, {"path", std::move(path)}, {"body", std::move(body)}};
  }

 private:
  ChildProcess child_;
};

}  // namespace qm::testing
