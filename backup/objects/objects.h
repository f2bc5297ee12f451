// The base of every backup layer: what the format, transport, destination
// and engine libraries all take as built.
//
//   object_key.h          ObjectKey, the checked name of one stored object
//   destination_marker.h  DestinationMarker, the object naming a destination
//   byte_stream.h         ByteReader and ByteWriter, the two stream shapes
//                         backup data passes through, and write_all
//   hashing_stream.h      HashingReader, HashingWriter: SHA-256 and a count
//                         of the bytes that pass
//   counting_writer.h     CountingWriter: the bytes a writer took
//   buffered_file.h       BufferedFile: the 8 KiB write buffer of local copies
//   file_sink.h           FileSink: a download into a local file, stopped
//                         one byte past what it may take
//   destination_spool.h   destination::create_spool_file: a stream of
//                         declared length into a private temporary file
//   object_interface.h    the object interface of every destination:
//                         ObjectMeta, ByteSink, the BackupTransport,
//                         BindsRun and KeepsReserve concepts, the 2^31
//                         size limit
//   transport_error_kind.h TransportErrorKind: why a remote exchange failed
//   transfer_stop.h       TransferStop, StoppingReader, StoppingSink: a
//                         streamed transfer cut at its next piece
#pragma once

#include "backup/objects/buffered_file.h"
#include "backup/objects/byte_stream.h"
#include "backup/objects/counting_writer.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/destination_spool.h"
#include "backup/objects/file_sink.h"
#include "backup/objects/hashing_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/objects/object_layout.h"
#include "backup/objects/transfer_stop.h"
#include "backup/objects/transport_error_kind.h"
