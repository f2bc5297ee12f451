// The sibling lists of the notebook tree as the database holds them: the
// children of one parent, or the roots. `SiblingQueries` answers the position
// key resolution from table `nodes`; moves and clones use the same queries
// directly. Everything here runs on a connection the caller has locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "svc-file/position_key.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// The siblings under `parent_id`, or the roots when it is none. Database
// failures are `Sqlite` with SQLite's text.
class SiblingQueries final : public position_key::SiblingKeys {
 public:
  SiblingQueries(sqlite::Database& db, std::optional<std::string> parent_id)
      : db_(db), parent_id_(std::move(parent_id)) {}

  SvcResult<std::optional<std::string>> edge_sibling(position_key::Edge edge) override;
  SvcResult<std::optional<std::string>> neighbour(std::string_view key,
                                                  position_key::Direction direction) override;
  SvcResult<std::optional<std::string>> sibling_position(std::string_view sibling_id) override;

 private:
  sqlite::Database& db_;
  std::optional<std::string> parent_id_;
};

// `key` when a sibling under `parent_id` (a root when none) already holds it,
// else none: what moves and clones read back after a unique-index collision.
SvcResult<std::optional<std::string>> probe_collision(sqlite::Database& db,
                                                      const std::optional<std::string>& parent_id,
                                                      std::string_view key);

}  // namespace qm::nodes
