// ActiveBundle: the type of the open notebook that NotebookHandle keeps, named
// in this one place.
//
// Until the bundle store's NotebookBundle (svc-file/bundle.h) is available,
// a stand-in takes its place: the bundle root and whatever the open notebook
// owns (its share of the connection and its bundle lock), released when the
// stand-in is dropped. When the bundle store lands, this header includes it
// and becomes `using ActiveBundle = NotebookBundle;`.
#pragma once

#include <filesystem>
#include <memory>

namespace qm {

struct NotebookBundleStandIn {
  std::filesystem::path root;
  // What the open notebook owns; released when the last owner goes.
  std::shared_ptr<void> resources;
};

using ActiveBundle = NotebookBundleStandIn;

}  // namespace qm
