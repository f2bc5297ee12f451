// The operations of qm_engine_driver, each in a file of its own and one line
// of the table in main.cc. An operation takes the words after its name and
// answers the program's exit status: 0 done, 1 the engine failed (its
// display text on standard error), 2 the words were wrong.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::testing::engine_driver {

using Words = std::span<const std::string>;

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Operation {
  std::string_view name;
  std::string_view words;  // for the usage text
  int (*run)(Words words);
};

// restore-generation FOLDER GENERATION ROOT: every file of GENERATION (an
// id, or "legacy") at the plain folder destination FOLDER restored into the
// existing folder ROOT, the entries in manifest order, then the snapshot.
int restore_generation(Words words);

// delete-generation FOLDER GENERATION: what a generation delete does at the
// plain folder destination FOLDER once its lease is held
// (reclaim::delete_generation): the manifest of GENERATION deleted, the
// generations observed, the watermark lowered, the live keys collected and
// the orphans deleted; prints "removed N objects", the manifest counted. A
// refused reclaim is done, as for the command.
int delete_generation(Words words);

}  // namespace qm::testing::engine_driver
