// IoError: an operating-system I/O failure as the file layer reports it —
// its kind, the errno value when there is one, and its description.
//
// The kind comes from the errno value through one table; a failure of our
// own (a short write, a name that could not be found) names its kind itself.
// Each kind has a name for structural reports ("NotFound") and a short
// category text for messages shown to people ("entity not found").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

// The kind an errno value falls into; Uncategorized for a value no kind
// claims.
IoErrorKind io_error_kind_of_errno(int code);
// Whether a failure of this kind is the disk's being full: no space left,
// or the disk quota spent.
bool is_out_of_space(IoErrorKind kind);
// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind);
// "entity not found", "permission denied", ... "uncategorized error".
std::string_view io_error_kind_text(IoErrorKind kind);

struct IoError {
  int code = 0;             // errno value; 0 when the failure has no system code
  std::string description;  // human-readable text, as the system words it
  // The kind of a failure without a system code; ignored when `code` is set.
  IoErrorKind own_kind = IoErrorKind::Other;

  // The error from an errno value, described by strerror.
  static IoError from_errno(int code);
  // The error of the current errno.
  static IoError last();
  // A failure of our own that has no system code (e.g. a short write).
  static IoError other(std::string description);
  // A failure of our own of the given kind ("too many temporary files exist"
  // is AlreadyExists).
  static IoError of_kind(IoErrorKind kind, std::string description);

  IoErrorKind kind() const;
  // The kind's name, e.g. "NotFound", "PermissionDenied", "AlreadyExists".
  std::string_view kind_name() const { return io_error_kind_name(kind()); }
  // The kind's category text, e.g. "entity not found"; what backup reasons
  // carry in place of the full description.
  std::string_view kind_text() const { return io_error_kind_text(kind()); }
  // The text shown inside error messages: the description.
  const std::string& display() const { return description; }
  // Structural form for internal failure reports.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace qm
