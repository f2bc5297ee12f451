// IoError: an operating-system I/O failure as the file layer reports it —
// its kind, the errno value when there is one, and its description.
#pragma once

#include <string>
#include <string_view>

namespace qm {

struct IoError {
  int code = 0;             // errno value; 0 when the failure has no system code
  std::string description;  // human-readable text, as the system words it

  // The error from an errno value, described by strerror.
  static IoError from_errno(int code);
  // The error of the current errno.
  static IoError last();
  // A failure of our own that has no system code (e.g. a short write).
  static IoError other(std::string description);

  // The kind's name, e.g. "NotFound", "PermissionDenied", "AlreadyExists".
  std::string_view kind_name() const;
  // The text shown inside error messages: the description.
  const std::string& display() const { return description; }
  // Structural form for internal failure reports.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace qm
