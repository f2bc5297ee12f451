// Test support for SQLite VFSes layered over the default one, the way tests
// inject disk faults: the file a layered VFS opens wraps the real VFS's file,
// and its methods pass every call on to it except the ones the test changes.
#pragma once

#include <sqlite3.h>

namespace qm::testing {

// The start of every file a layered VFS opens (a VFS adds its own fields
// after it): SQLite's part, then the real file it wraps.
struct LayeredFile {
  sqlite3_file base;
  sqlite3_file* real;
};

namespace layered_vfs_detail {

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<LayeredFile*>(f)->real; }

// The method `M` of the real file, called with the real file.
template <class R, class... A>
struct Forward {
  template <R (*sqlite3_io_methods::*M)(sqlite3_file*, A...)>
  static R call(sqlite3_file* f, A... args) {
    return (real(f)->pMethods->*M)(real(f), args...);
  }
};
template <class R, class... A>
Forward<R, A...> forward_of(R (*sqlite3_io_methods::*)(sqlite3_file*, A...));

template <auto M>
constexpr auto forward = &decltype(forward_of(M))::template call<M>;

template <auto... M>
void forward_each(sqlite3_io_methods& methods) {
  ((methods.*M = forward<M>), ...);
}

}  // namespace layered_vfs_detail

// A VFS over `real` named `name`, opening files with `open`: each file is the
// layered VFS's own `File` (which begins with a `LayeredFile`) with the real
// VFS's file placed right after it.
template <class File>
sqlite3_vfs layered_vfs(sqlite3_vfs* real, const char* name,
                        int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
  sqlite3_vfs vfs = *real;
  vfs.zName = name;
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  vfs.pNext = nullptr;
  vfs.xOpen = open;
  return vfs;
}

// The first step of a layered VFS's `open`: opens `name` through `real` into
// the real file placed after `File`. The layered file is left without methods
// (so SQLite calls none of them if the open fails) for the caller to set once
// it has filled in its own fields.
template <class File>
int open_real_file(sqlite3_vfs* real, const char* name, sqlite3_file* out, int flags,
                   int* out_flags) {
  auto* layered = reinterpret_cast<LayeredFile*>(out);
  layered->base.pMethods = nullptr;
  layered->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(out) + 1);
  const int rc = real->xOpen(real, name, layered->real, flags, out_flags);
  // A real file that has methods expects its close even after a failed open.
  if (rc != SQLITE_OK && layered->real->pMethods) layered->real->pMethods->xClose(layered->real);
  return rc;
}

// Version-3 methods that pass every call of a `LayeredFile` on to its real
// file; a layered VFS then replaces the ones it changes.
inline sqlite3_io_methods forwarding_io_methods() {
  using M = sqlite3_io_methods;
  sqlite3_io_methods methods{};
  methods.iVersion = 3;
  layered_vfs_detail::forward_each<&M::xClose, &M::xRead, &M::xWrite, &M::xTruncate, &M::xSync,
                                   &M::xFileSize, &M::xLock, &M::xUnlock, &M::xCheckReservedLock,
                                   &M::xFileControl, &M::xSectorSize, &M::xDeviceCharacteristics,
                                   &M::xShmMap, &M::xShmLock, &M::xShmBarrier, &M::xShmUnmap,
                                   &M::xFetch, &M::xUnfetch>(methods);
  return methods;
}

}  // namespace qm::testing
