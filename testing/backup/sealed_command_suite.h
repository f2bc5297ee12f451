// The verify and list commands' handlers over a saved destination of each
// kind, encrypted and unlocked with the passphrase this computer remembers,
// holding a generation of a real notebook: instantiate the suite with the
// kind's Saved type (as OpenEncryptedRegistered takes it) and a Space type
// whose `check(transport, space)` judges the listing's space estimate.
//
// The including program links qm_api_host, qm_backup_engine and
// qm_testing_notebook.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "api-host/backup/backup_dispatch_list.h"
#include "api-host/backup/backup_dispatch_list_listing.h"
#include "api-host/backup/backup_dispatch_verify.h"
#include "api-host/notebook_state.h"
#include "testing/backup/bundle_generation.h"
#include "testing/backup/open_suite.h"
#include "testing/backup/upload_notebook.h"
#include "testing/process/secret_scan.h"

namespace qm::testing {

// Runs the verify and list handlers against one real sealed generation and compares their replies
// with the manifest written. Each test first calls `back_up`, which encrypts, remembers the
// passphrase, opens the destination and writes through the envelope. `parts` then bundles the
// current session for a handler call, and `scan` searches what came out for secrets. The session,
// destination and kind come from the base fixture, so a test that swaps the session does so before
// it calls `parts`.
template <class Kind>
class SealedCommands : public OpenEncryptedRegistered<typename Kind::Saved> {
 protected:
  using Base = OpenEncryptedRegistered<typename Kind::Saved>;
  using Sealed = typename Base::Access::Sealed;

  // Encrypts the destination, remembers its passphrase and writes a
  // generation of the notebook through the envelope; answers its manifest.
  destination::BackupManifest back_up(const std::string& id) {
    // Remembering must come before `open`, which is given no passphrase here.
    this->remember(this->encrypt(), "correct horse battery");
    auto opened = this->open();
    // This helper returns a value, so gtest's ASSERT macros cannot be used in it; the exception
    // ends the test instead. An access state other than `Sealed` also throws, from `std::get`.
    if (!opened) throw std::runtime_error(opened.error().debug());
    auto& sealed = std::get<Sealed>(this->access(*opened).state);
    return write_bundle_generation(notebook_, sealed.transport, id);
  }
  BackupCommandParts parts() {
    return BackupCommandParts(*this->session_, handle_, app_data_, this->kind_.seams());
  }
  BackupRequest request() const { return {this->ref()}; }

  // Neither the passphrase nor the store's credential shows in a reply, an
  // event or a file of the application data folder.
  template <class Reply>
  void scan(const Reply& reply) {
    // A refused command is scanned by its message, a successful one by its serialized form, so
    // both outcomes can be passed in.
    SecretScan scan;
    scan.add("correct horse battery");
    // `secrets` is optional in a Kind: one without it compiles, and only the passphrase is
    // searched for.
    if constexpr (requires { Kind::secrets(this->kind_); }) {
      for (const std::string& secret : Kind::secrets(this->kind_)) scan.add(secret);
    }
    scan.check_text("reply", reply ? records::write_reply(*reply) : reply.error().message);
    for (const std::string& line : log_.lines()) scan.check_text("event", line);
    scan.check_tree(this->saved_.app());
  }

  LogCapture log_;
  UploadNotebook notebook_;
  NotebookHandle handle_;
  // Initialized from `saved_`, which is ready by then because base classes are constructed before
  // members.
  AppDataFolder app_data_{this->saved_.app()};
};

TYPED_TEST_SUITE_P(SealedCommands);

TYPED_TEST_P(SealedCommands, TheNewestAndANamedGenerationAreVerifiedThroughTheEnvelope) {
  const auto manifest = this->back_up(generation_id(1));
  // One generation exists, so asking for the newest and asking by id must both give this reply.
  // Comparing the serialized forms covers every field that is written out, without needing
  // equality on the type.
  const VerifyReportDto expected{manifest.notebook_id,
                                 static_cast<std::uint32_t>(manifest.entries.size()), true, false};
  auto parts = this->parts();
  auto newest = backup_dispatch::verify_backup(this->request(), parts);
  ASSERT_TRUE(newest.has_value()) << newest.error().message;
  EXPECT_EQ(records::write_reply(*newest), records::write_reply(expected));
  auto named = backup_dispatch::verify_backup_generation({this->ref(), generation_id(1)}, parts);
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(records::write_reply(*named), records::write_reply(expected));
  this->scan(named);
}

TYPED_TEST_P(SealedCommands, WithTheStoreSwitchedOffTheDestinationIsLockedAndListedUnreadable) {
  this->back_up(generation_id(1));
  // Swapped only after the backup, which needs the remembered passphrase, and before `parts` picks
  // up the session.
  this->make_session(PassphraseStorePolicy::disabled());
  auto parts = this->parts();
  auto verified = backup_dispatch::verify_backup(this->request(), parts);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(step_word(verified.error().step), "destination_locked");
  EXPECT_EQ(verified.error().locked_reason, DestinationLockedReason::policy_disabled);

  // Unlike verify, listing still succeeds while locked: the generation is reported by its id under
  // `unreadable`, and not among the notebooks.
  auto listed = backup_dispatch::list_generations(this->request(), parts);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_TRUE(listed->encrypted);
  EXPECT_TRUE(listed->other_notebooks.generations.empty());
  ASSERT_EQ(listed->unreadable.size(), 1u);
  EXPECT_EQ(listed->unreadable[0].id, generation_id(1));
  this->scan(verified);
  this->scan(listed);
}

TYPED_TEST_P(SealedCommands, TheListingSizesTheGenerationAndTellsTheKindsSpace) {
  const auto manifest = this->back_up(generation_id(1));
  auto parts = this->parts();
  auto listed = backup_dispatch::list_generations(this->request(), parts);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_TRUE(listed->encrypted);
  EXPECT_FALSE(listed->space.has_value()) << "no notebook is open";
  ASSERT_EQ(listed->other_notebooks.generations.size(), 1u);
  const GenerationDto& entry = listed->other_notebooks.generations[0];
  EXPECT_EQ(entry.notebook_id, manifest.notebook_id);
  // The expected size is the snapshot plus each file entry: a snapshot of 100 bytes with files of
  // 20 and 30 gives 150. With a single generation, its apparent size, its reclaimable size and the
  // group's disk size all equal that sum.
  std::uint64_t bytes = manifest.snapshot.size;
  for (const auto& file : manifest.entries) bytes += file.size;
  EXPECT_EQ(entry.apparent_size, static_cast<double>(bytes));
  EXPECT_EQ(entry.reclaimable_size, static_cast<double>(bytes));
  EXPECT_EQ(listed->other_notebooks.disk_size, static_cast<double>(bytes));
  this->scan(listed);

  // The handler gave no space estimate without an open notebook, so the listing is called directly
  // with a scope naming this one. Its generation then appears in `generations` instead of under
  // the other notebooks. `sealed` refers into `opened`, which must stay alive to the end.
  auto opened = this->open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto& sealed = std::get<typename TestFixture::Sealed>(this->access(*opened).state);
  const backup_dispatch::NotebookScope scope{
      this->notebook_.root(), this->notebook_.notebook_id(), {}};
  auto scoped = backup_dispatch::list_destination(sealed.transport, scope);
  ASSERT_TRUE(scoped.has_value()) << scoped.error().debug();
  ASSERT_EQ(scoped->generations.size(), 1u);
  ASSERT_TRUE(scoped->space.has_value());
  EXPECT_GT(scoped->space->required_for_next_run, 0.0);
  // The kind's check gets the transport beneath the envelope, not the sealed one.
  TypeParam::check(sealed.transport.inner(), *scoped->space);
}

// Each test above must be named here, since gtest aborts at startup over one left out.
REGISTER_TYPED_TEST_SUITE_P(SealedCommands,
                            TheNewestAndANamedGenerationAreVerifiedThroughTheEnvelope,
                            WithTheStoreSwitchedOffTheDestinationIsLockedAndListedUnreadable,
                            TheListingSizesTheGenerationAndTellsTheKindsSpace);

}  // namespace qm::testing
