// The transports of backup destinations, each a BackupTransport of the
// object interface (backup/objects/object_interface.h):
//
//   folder_transport.h  FolderTransport: objects as files under a folder,
//                       its free space and 64 MiB reserve
//   folder_files.h      filesystem::write_object_file, walk_objects,
//                       ensure_outside_notebook, io_failure
#pragma once

#include "backup/transport/folder_files.h"
#include "backup/transport/folder_transport.h"
