// The operations of qm_engine_driver, each in a file of its own and one line
// of the table in main.cc. An operation takes the words after its name and
// answers the program's exit status: 0 done, 1 the engine failed (its
// display text on standard error), 2 the words were wrong.
#pragma once

#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qm::testing::engine_driver {

using Words = std::span<const std::string>;

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// The engine's failure: its display text on standard error, kFailed.
inline int failed(const SvcFileError& error) {
  std::cerr << error.display() << '\n';
  return kFailed;
}

struct Operation {
  std::string_view name;
  std::string_view words;  // for the usage text
  int (*run)(Words words);
};

// restore-generation FOLDER GENERATION ROOT: GENERATION (an id, or
// "legacy") at the plain folder destination FOLDER restored as the program
// restores it (restore::restore_into): every file fetched into a staging
// folder beside ROOT, the entries in manifest order, then the snapshot, the
// database checked as a replica, and the staging folder renamed to ROOT,
// which must be absent or an empty folder.
int restore_generation(Words words);

// restore-latest KIND FOLDER ROOT: the newest generation listed at FOLDER
// restored into ROOT as the restore command does once it found the
// generation (restore::run_restore: restore-generation's work under the
// destination's lease, the manifest read again there). Each phase is written as
// "step list", "step fetch" and "step replica_check" the moment it begins,
// "restored N files" once every file is fetched and "checked the replica"
// as the folder is published. KIND is "folder" or "sealed-folder" (sealed
// with the tests' backup key, as backup seals it).
int restore_latest(Words words);

// delete-generation FOLDER GENERATION: what a generation delete does at the
// plain folder destination FOLDER once its lease is held, without writing
// one: this computer's records of killed deletes there finished
// (delete_records::finish_interrupted), then reclaim::delete_generation: the
// generations read and the live keys collected, the delete recorded, the
// manifest of GENERATION deleted, the watermark lowered and the orphans
// deleted; prints "removed N objects", the manifest counted. A refused
// reclaim is done, as for the command.
int delete_generation(Words words);

// backup KIND ROOT DESTINATION: one backup run of the notebook bundle at
// ROOT, opened as the program opens it, each step the run enters written
// as "step <name>" on standard output the moment it is entered, then
// "backed up <generation id>". KIND is "folder" (DESTINATION a folder),
// "sealed-folder" (a folder whose declaration is in place, sealed with the
// tests' backup key) or "host" (DESTINATION unused: the long pairing code
// of the host is the first line of standard input, and the transport is
// bound to a new run id).
int backup(Words words);

}  // namespace qm::testing::engine_driver
