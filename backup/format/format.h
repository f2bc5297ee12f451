// The backup format library: what an encrypted destination holds and the
// secrets this computer keeps for destinations. Built on backup/objects/.
//
//   encryption_declaration.h  EncryptionDeclaration: the clear object saying
//                             how a destination is protected; its reading,
//                             writing, acceptance, check and public view
//   key_material.h            random bytes; base64 of the declaration's
//                             byte strings
//   envelope_stream.h         sealed objects: SealingReader, OpeningSink,
//                             open_to_vec (envelope_size.h: their sizes;
//                             envelope_error.h: their errors;
//                             envelope_cipher.h: the one cipher call)
//   backup_key.h              BackupKey: a destination's 32-byte key
//   key_unlock.h              unlocking it with a passphrase; the count of
//                             failed unlocks (key_wrap.h: the wrapped key;
//                             argon2id.h: the key-encryption key's KDF)
//   recovery_code.h           the recovery code, the key on paper
//                             (recovery_codec.h: its base32 and CRC-24,
//                             which the pairing codes share)
//   envelope_transport.h      EnvelopeTransport: a transport's data members
//                             with bodies sealed and sizes in plaintext;
//                             backup::is_cleartext_key, the five control
//                             keys that stay unsealed
//   object_naming.h           keyed object names: ObjectNameKey, ObjectNaming,
//                             naming::object_name_key, stored_object_name
//   lease.h                   the run lease ".lease": Lease, lease::acquire,
//                             release, held_by_other over a transport
//   held_lease.h              HeldLease: the lease held for one command's
//                             work, released on every path
//   lease_keeper.h            LeaseKeeper: the lease kept fresh while an
//                             object moves, by one thread for a lease's
//                             objects
//   lease_kept_store.h        LeaseKeptStore: the store a command works
//                             through under its lease, every transfer kept
//   live_runs.h               LiveRuns: the runs of this process that hold
//                             or are taking a lease
//   reclaim_watermark.h       ReclaimWatermark, the reclaim's counters
//   delete_record.h           DeleteRecord, a generation delete's record in
//                             the work folder until its watermark is lowered
//   secret_bytes.h            SecretBytes: key material in locked memory
//   secret_store.h            the secret-store client the stores share
//   key_store.h               remembered backup passphrases
//   object_store_credential.h an object store's access key pair and the
//                             SecretAccessKey that signs requests
//   shared_secret.h           a paired host's shared secret from its hex
//   credential_blob.h         the stored JSON forms of both credentials
//   credential_store.h        saved destination credentials
//   backup_session.h          BackupSession: the process's backup state
#pragma once

#include "backup/format/backup_session.h"
#include "backup/format/credential_blob.h"
#include "backup/format/delete_record.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/envelope_stream.h"
#include "backup/format/envelope_transport.h"
#include "backup/format/held_lease.h"
#include "backup/format/key_material.h"
#include "backup/format/key_unlock.h"
#include "backup/format/lease.h"
#include "backup/format/live_runs.h"
#include "backup/format/object_naming.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/format/recovery_code.h"
