#include "testing/notebook/notebook_folder.h"

#include <stdexcept>
#include <utility>

namespace qm::testing {

NotebookFolder::NotebookFolder()
    : root_(std::filesystem::canonical(dir_.path()) / "Notes.quillmark") {
  std::filesystem::create_directory(root_);
}

void NotebookFolder::create_bundle() const {
  auto bundle = NotebookBundle::create(root_);
  if (!bundle) throw std::runtime_error("cannot create the notebook: " + bundle.error().display());
}

NotebookBundle NotebookFolder::open_bundle() const {
  auto bundle = NotebookBundle::open(root_);
  if (!bundle) throw std::runtime_error("cannot open the notebook: " + bundle.error().display());
  return std::move(*bundle);
}

}  // namespace qm::testing
