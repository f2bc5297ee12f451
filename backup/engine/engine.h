// The backup engine: what a backup run, a verification, a restore and the
// staleness command do with the notebook's database, written once over the
// object interface of a destination.
//
//   snapshot.h          DatabaseSnapshot and snapshot::take_snapshot, the
//                       run's checked copy of the database in a private
//                       temporary folder; snapshot::read_freshness
//   snapshot_checks.h   snapshot::check_source_integrity before a run,
//                       snapshot::verify_replica of a copy from elsewhere,
//                       snapshot::probe_database_files, the snapshot size limit
//   outside_database.h  snapshot::open_outside_database, the one read-only,
//                       defensive opener of database files not the notebook's
//   staleness.h         StalenessState, BackupStaleness and the staleness::
//                       newest backup, oldest unbacked change and assessment
//   upload.h            UploadPlan, BundleUploadResult; backup_run::
//                       plan_uploads, upload_bundle_files, upload_snapshot,
//                       report_skipped; snapshot::read_file_plan
//   upload_estimate.h   NextRunEstimate and backup_run::estimate_next_run:
//                       whether the next run fits
//   space_verdict.h     SpaceVerdict, the estimate's answer
//   encryption.h        KdfCosts and encryption::establish_encryption, which
//                       switches encryption on at an empty destination;
//                       encryption::declaration_json_error
//   verify.h            VerifyReport, verify::verify_generation,
//                       verify::check_after_writing (the run's, telling a
//                       check this computer could not make) and
//                       verify::verify_destination: a generation read back
//                       and proven restorable as recorded
//   destination_kind.h  whether an opened destination is sealed, its id,
//                       the naming of its objects and the layer storing them
//   destination_lease.h take_lease: an opened destination's lease, held at
//                       the layer storing its objects (at a full folder, its
//                       reserve giving way to a restore, a delete or a
//                       reconcile, never to a backup run), this computer's
//                       killed deletes there finished first; what a failed
//                       take may have written deleted
//   delete_records.h    the records in the work folder of deletes whose
//                       watermark is not yet lowered, and their finishing
//   reclaim.h           ReclaimTally, RunReclaimOutcome and reclaim::
//                       collect_live_keys, delete_orphans, reclaim_after_run,
//                       delete_generation: unreferenced objects of the
//                       backups' layout deleted; withdraw_uncommitted and
//                       withdraw_generation: a failed run's generation
//                       taken back
//   restore.h           restore::fetch_to_spool, one object of a generation
//                       placed in a restored notebook folder once exactly its
//                       recorded bytes arrived; restore::is_restorable_path
//   restore_steps.h     the steps of a restore, numbered once, and their
//                       observer
//   restore_into.h      restore::restore_into, a generation fetched into a
//                       staging folder, its database checked as a replica,
//                       then published as the new notebook folder in one
//                       rename
//   restore_run.h       restore::run_restore, the restore command's:
//                       restore_into under the destination's lease (read
//                       without it where it finds no room), the manifest
//                       read once there, its events
//   encryption_rewrap.h encryption::rewrap_backup_key, which changes an
//                       encrypted destination's passphrase
//   backup_run.h        BackupRunOutcome and backup_run::run_backup, one
//                       generation written, verified and reclaimed after;
//                       the run's steps, their observer and failure words
//   encryption_recovery.h RecoveryCodeProof, encryption::fetch_probe_manifest
//                       and encryption::unlock_with_recovery_code, which
//                       proves a recovery code against a destination
#pragma once

#include "backup/engine/backup_run.h"
#include "backup/engine/delete_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/encryption.h"
#include "backup/engine/encryption_recovery.h"
#include "backup/engine/encryption_rewrap.h"
#include "backup/engine/outside_database.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/restore.h"
#include "backup/engine/restore_into.h"
#include "backup/engine/restore_run.h"
#include "backup/engine/restore_steps.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/engine/space_verdict.h"
#include "backup/engine/staleness.h"
#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "backup/engine/verify.h"
