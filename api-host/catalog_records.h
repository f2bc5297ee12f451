// The records of the catalog command: `get_notebook_catalog` takes no
// request and answers the stored catalog in its compact form, which is the
// catalog's own record (svc-file/notebook_catalog.h): an object whose one key
// `entries` lists the notebooks.
#pragma once

#include "svc-file/notebook_catalog.h"

namespace qm {

using NotebookCatalogReply = notebook_catalog::NotebookCatalog;

}  // namespace qm
