/*
 * Turns errno values and the program's own failures into one error value with a kind, a
 * description and a debug text. Two constant tables carry the knowledge: one maps errno codes to
 * kinds, the other gives each kind its name and its words. An error with a non-zero code works out
 * its kind from the first table whenever asked, while code 0 marks an error that carries its own
 * kind. The name and text lookups then index the second table by the kind's numeric value, so its
 * order is checked at compile time.
 */
#include "platform/io_error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace qm {
namespace io_error_detail {

// One row of words for a kind: `name` is the identifier printed by debug, `text` the phrase for
// readers. Both views point at string literals, so they stay valid for the whole run.
struct KindWords {
  IoErrorKind kind;
  std::string_view name;
  std::string_view text;
};

// In the order of IoErrorKind, which the lookups below rely on.
constexpr std::array<KindWords, 42> kKinds{{
    {IoErrorKind::NotFound, "NotFound", "entity not found"},
    {IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    {IoErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
    {IoErrorKind::HostUnreachable, "HostUnreachable", "host unreachable"},
    {IoErrorKind::NetworkUnreachable, "NetworkUnreachable", "network unreachable"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    {IoErrorKind::NotConnected, "NotConnected", "not connected"},
    {IoErrorKind::AddrInUse, "AddrInUse", "address in use"},
    {IoErrorKind::AddrNotAvailable, "AddrNotAvailable", "address not available"},
    {IoErrorKind::NetworkDown, "NetworkDown", "network down"},
    {IoErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    {IoErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    {IoErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    {IoErrorKind::NotADirectory, "NotADirectory", "not a directory"},
    {IoErrorKind::IsADirectory, "IsADirectory", "is a directory"},
    {IoErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty", "directory not empty"},
    {IoErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem",
     "read-only filesystem or storage medium"},
    {IoErrorKind::FilesystemLoop, "FilesystemLoop",
     "filesystem loop or indirection limit (e.g. symlink loop)"},
    {IoErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle", "stale network file handle"},
    {IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {IoErrorKind::InvalidData, "InvalidData", "invalid data"},
    {IoErrorKind::TimedOut, "TimedOut", "timed out"},
    {IoErrorKind::WriteZero, "WriteZero", "write zero"},
    {IoErrorKind::StorageFull, "StorageFull", "no storage space"},
    {IoErrorKind::NotSeekable, "NotSeekable", "seek on unseekable file"},
    {IoErrorKind::FilesystemQuotaExceeded, "FilesystemQuotaExceeded", "quota exceeded"},
    {IoErrorKind::FileTooLarge, "FileTooLarge", "file too large"},
    {IoErrorKind::ResourceBusy, "ResourceBusy", "resource busy"},
    {IoErrorKind::ExecutableFileBusy, "ExecutableFileBusy", "executable file busy"},
    {IoErrorKind::Deadlock, "Deadlock", "deadlock"},
    {IoErrorKind::CrossesDevices, "CrossesDevices", "cross-device link or rename"},
    {IoErrorKind::TooManyLinks, "TooManyLinks", "too many links"},
    {IoErrorKind::InvalidFilename, "InvalidFilename", "invalid filename"},
    {IoErrorKind::ArgumentListTooLong, "ArgumentListTooLong", "argument list too long"},
    {IoErrorKind::Interrupted, "Interrupted", "operation interrupted"},
    {IoErrorKind::Unsupported, "Unsupported", "unsupported"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    {IoErrorKind::OutOfMemory, "OutOfMemory", "out of memory"},
    {IoErrorKind::InProgress, "InProgress", "in progress"},
    {IoErrorKind::Other, "Other", "other error"},
    {IoErrorKind::Uncategorized, "Uncategorized", "uncategorized error"},
}};

// Checks that each row sits at the index equal to its kind's value. A forgotten row leaves a
// zero-filled one at the end, whose kind is 0 where 41 is expected, so the check fails.
constexpr bool in_kind_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  // Guards the far end: a kind declared before Uncategorized without a row pushes that value past
  // the table and stops the build. Uncategorized has to stay the last kind.
  return kKinds.back().kind == IoErrorKind::Uncategorized;
}
// The lookups have no check of their own at run time, so a misplaced row must stop the build here
// instead of giving a kind the wrong words.
static_assert(in_kind_order(), "kKinds lists every kind once, in declaration order");

struct ErrnoKind {
  int code;
  IoErrorKind kind;
};

// Searched by code, so the order of rows carries no meaning. EAGAIN also serves EWOULDBLOCK, which
// is the same number on Linux. InvalidData, WriteZero, UnexpectedEof and Other have no row, since
// no errno leads to them here; they occur only as an error's own kind.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOENT, IoErrorKind::NotFound},
    {EACCES, IoErrorKind::PermissionDenied},
    {EPERM, IoErrorKind::PermissionDenied},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},
    {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ENOTCONN, IoErrorKind::NotConnected},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {ENETDOWN, IoErrorKind::NetworkDown},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EAGAIN, IoErrorKind::WouldBlock},
    {ENOTDIR, IoErrorKind::NotADirectory},
    {EISDIR, IoErrorKind::IsADirectory},
    {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},
    {ELOOP, IoErrorKind::FilesystemLoop},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
    {EINVAL, IoErrorKind::InvalidInput},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {ENOSPC, IoErrorKind::StorageFull},
    {ESPIPE, IoErrorKind::NotSeekable},
    {EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
    {EFBIG, IoErrorKind::FileTooLarge},
    {EBUSY, IoErrorKind::ResourceBusy},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
    {EDEADLK, IoErrorKind::Deadlock},
    {EXDEV, IoErrorKind::CrossesDevices},
    {EMLINK, IoErrorKind::TooManyLinks},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    {E2BIG, IoErrorKind::ArgumentListTooLong},
    {EINTR, IoErrorKind::Interrupted},
    {ENOSYS, IoErrorKind::Unsupported},
    {ENOMEM, IoErrorKind::OutOfMemory},
    {EINPROGRESS, IoErrorKind::InProgress},
};

}  // namespace io_error_detail

// A linear scan over a few dozen rows. Any code not listed, 0 included, comes out as
// Uncategorized, so the call has an answer for every int.
IoErrorKind io_error_kind_of_errno(int code) {
  for (const auto& entry : io_error_detail::kErrnoKinds) {
    if (entry.code == code) return entry.kind;
  }
  return IoErrorKind::Uncategorized;
}

// Treats a full disk (ENOSPC) and an exhausted quota (EDQUOT) alike. It takes a kind, not a code,
// so it also works for errors built without an errno.
bool is_out_of_space(IoErrorKind kind) {
  return kind == IoErrorKind::StorageFull || kind == IoErrorKind::FilesystemQuotaExceeded;
}

// Indexes without a bounds check: `kind` must be a declared enumerator, not a number cast from
// elsewhere.
std::string_view io_error_kind_name(IoErrorKind kind) {
  return io_error_detail::kKinds[static_cast<std::size_t>(kind)].name;
}

std::string_view io_error_kind_text(IoErrorKind kind) {
  return io_error_detail::kKinds[static_cast<std::size_t>(kind)].text;
}

// Copies the strerror text into a string at once, because a later strerror call may overwrite its
// buffer. ENOENT, code 2 on Linux, reads "No such file or directory (os error 2)" in the C locale.
IoError IoError::from_errno(int code) {
  return IoError{code,
                 std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

// Call it straight after the failing call: any library call in between, even a clean-up, may
// change errno.
IoError IoError::last() { return from_errno(errno); }

// Leaves the kind at the default of its member, which reads as "other error".
IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }

IoError IoError::of_kind(IoErrorKind kind, std::string description) {
  return IoError{0, std::move(description), kind};
}

// Code 0 means "not from the system", so from_errno(0) would also answer with the default kind
// instead of looking one up.
IoErrorKind IoError::kind() const { return code == 0 ? own_kind : io_error_kind_of_errno(code); }

// Prints one of two shapes, "Custom" for the program's own errors and "Os" for those with an
// errno.
std::string IoError::debug() const {
  if (code == 0) {
    return "Custom { kind: " + std::string(kind_name()) + ", error: " + debug_quote(description) +
           " }";
  }
  // Asks strerror again instead of using the description, which ends in "(os error N)" and would
  // repeat the code already printed in its own field.
  return "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind_name()) +
         ", message: " + debug_quote(std::strerror(code)) + " }";
}

}  // namespace qm
