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
