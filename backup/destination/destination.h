// The backup destination library: what a destination holds, in which
// objects, and which destinations this computer has saved. Built on
// backup/transport, backup/format and backup/objects.
//
//   backup_manifest.h      BackupManifest, the object describing one
//                          generation (SourceInfo, SnapshotRecord,
//                          ManifestEntry, Freshness), its writer and reader;
//                          ListedGeneration, a generation as listed
//   destination_layout.h   the object keys of a generation's manifest,
//                          snapshot and files; generation ids from requests
//                          and listed keys; a manifest's key set and sizes
//   generation_sizing.h    measure_generations, referenced_object_keys: what
//                          generations hold and what deleting one gives back
// The destination_dispatch:: functions here open and connect destinations;
// the destination commands' handlers, in the same namespace, are in
// api-host/backup/destination_dispatch.h.
//
//   credential_state.h     destination_dispatch::credential_state: whether
//                          this computer holds a saved destination's secret
//   kind_list.h            the destination kinds, listed once
//                          (QM_DESTINATION_KINDS, DestinationKinds,
//                          SavedKinds), what a saved kind offers
//                          (SavedKind) and the lists derived from them
//   object_store_kind.h, host_kind.h
//                          the saved kinds: each one's location, connect
//                          capture, words and own functions
//   destination_dispatch_connect.h
//                          destination_dispatch::connect_transport: a saved
//                          object store or paired host connected, its
//                          identity marker checked and recorded, as a
//                          TransportConnector
//   destination_dispatch_connect_steps.h
//                          what every saved kind's first connection shares:
//                          FirstConnection, stored_or_missing
//   destination_dispatch_open.h
//                          destination_dispatch::open_destination (and its
//                          unkeyed form): a DestinationRef opened as a
//                          plain, sealed or locked destination
//   opened_access.h        with_key_or_locked, with_transport: an opened
//                          destination's transport reached through its key
//                          or as it stands; run_id_for, the run id a
//                          command works under
//   destination_registry.h DestinationRegistry: the saved object stores and
//                          paired hosts (StoredEntry, StoredAddress), their
//                          file, edits and usability check (host_entry)
//   folder_replica.h       destination::open_folder_replica: a folder path
//                          opened as a destination with its identity marker
//                          and space reserve
#pragma once

#include "backup/destination/backup_manifest.h"
#include "backup/destination/credential_state.h"
#include "backup/destination/destination_dispatch_connect.h"
#include "backup/destination/destination_dispatch_connect_steps.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/destination_layout.h"
#include "backup/destination/destination_registry.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/generation_sizing.h"
#include "backup/destination/host_kind.h"
#include "backup/destination/kind_list.h"
#include "backup/destination/object_store_kind.h"
#include "backup/destination/opened_access.h"
