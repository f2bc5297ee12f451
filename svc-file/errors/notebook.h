// Errors of the notebook folder itself: its path, its format manifest, its
// files and its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

struct NotebookFormatTooNew {
  std::string found;
  std::string supported;

  std::string display() const {
    return concat("notebook bundle uses a future format version: found ", found, ", supported ",
                  supported);
  }
  void debug_fields(DebugFields& out) const {
    out.field("found", found).field("supported", supported);
  }
};

struct NotebookFormatInvalid {
  std::string reason;

  std::string display() const { return concat("notebook bundle is invalid: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct NotebookPathRejected {
  FixedText reason;

  std::string display() const { return concat("notebook bundle path rejected: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct NotebookIo {
  FixedText op;
  IoError source;

  std::string display() const {
    return concat("notebook io error during ", op, ": ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

// A notebook whose database finds no room for its journal on the disk
// holding `folder`, so that it cannot be opened, not even to read; or, when
// `creating`, a new notebook that finds no room there for its database and
// journal.
struct NotebookNoRoom {
  std::string folder;
  std::uint64_t required;
  std::uint64_t available;
  bool creating = false;

  std::string display() const {
    if (creating) {
      return concat("the notebook cannot be created: the disk holding ", folder, " has ", available,
                    " bytes free, and a new notebook needs ", required,
                    " there. Free up space on that disk and create the notebook again.");
    }
    return concat("the notebook cannot be opened: the disk holding ", folder, " has ", available,
                  " bytes free, and opening a notebook needs ", required,
                  " there for its journal. Free up space on that disk and open the notebook "
                  "again.");
  }
  void debug_fields(DebugFields& out) const {
    out.field("folder", folder)
        .field("required", required)
        .field("available", available)
        .field("creating", creating);
  }
};

// The holder's process id is kept for reports; the text never shows it.
struct NotebookLocked {
  std::optional<std::uint32_t> holder_pid;

  std::string display() const { return "notebook bundle is locked by another process"; }
  void debug_fields(DebugFields& out) const { out.field("holder_pid", holder_pid); }
};

}  // namespace qm::svc_error
