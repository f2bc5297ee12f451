// The open-notebook fixture: a notebook's folder, "Notes.quillmark", made
// empty in a fresh temporary folder, with the bundle store's create and open
// of it. Both fail loudly: a bundle that cannot be made or opened throws,
// which stops the test there (GoogleTest reports the exception as a failure).
#pragma once

#include <filesystem>

#include "svc-file/bundle.h"
#include "testing/test_support.h"

namespace qm::testing {

class NotebookFolder {
 public:
  // Makes the empty folder. Its path is resolved, as the bundle store
  // resolves a notebook's root, so that tests can compare the two.
  NotebookFolder();

  const std::filesystem::path& root() const { return root_; }

  // Makes the bundle at root() and closes it again.
  void create_bundle() const;
  // The bundle at root(), opened.
  NotebookBundle open_bundle() const;

 protected:
  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace qm::testing
