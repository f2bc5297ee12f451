#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace qm {

IoError IoError::from_errno(int code) {
  return IoError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::last() { return from_errno(errno); }

IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }

std::string_view IoError::kind_name() const {
  switch (code) {
    case 0: return "Other";
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EXDEV: return "CrossesDevices";
    case EBUSY: return "ResourceBusy";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EPIPE: return "BrokenPipe";
    case EFBIG: return "FileTooLarge";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

std::string IoError::debug() const {
  if (code == 0) return "Custom { kind: Other, error: " + debug_quote(description) + " }";
  return "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind_name()) +
         ", message: " + debug_quote(std::strerror(code)) + " }";
}

}  // namespace qm
