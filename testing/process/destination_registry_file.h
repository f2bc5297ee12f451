// The registry of saved backup destinations as the process-level tests
// write it behind the program's back: the file under the program's
// application data folder, and its rows in the file's own form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/test_support.h"

namespace qm::testing {

// A paired-host row, its address and fingerprint as stored.
inline nlohmann::ordered_json registry_host_row(std::string id, std::string address,
                                                std::string fingerprint) {
  return {{"id", std::move(id)},
          {"nickname", "den"},
          {"kind", "host"},
          {"address", std::move(address)},
          {"fingerprint", std::move(fingerprint)}};
}

// An object-store row at `host`, path-style.
inline nlohmann::ordered_json registry_store_row(std::string id, std::string host) {
  return {{"id", std::move(id)}, {"nickname", "cloud"}, {"kind", "object-store"},
          {"bucket", "bkt"},     {"region", "eu-1"},    {"host", std::move(host)},
          {"addressing", "path"}};
}

// Writes "<data_home>/<app>/quillmark/backup-destinations.json" with `rows`
// under `version`.
inline void write_destination_registry(const std::filesystem::path& data_home,
                                       const nlohmann::ordered_json& rows,
                                       std::uint32_t version = 2) {
  const auto folder = data_home / "com.kestrelia.quillmark" / "quillmark";
  std::filesystem::create_directories(folder);
  write_text(folder / "backup-destinations.json",
             nlohmann::ordered_json{{"schema_version", version}, {"destinations", rows}}.dump(2));
}

}  // namespace qm::testing
