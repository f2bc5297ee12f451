// ActiveBundle: the type of the open notebook that NotebookHandle keeps, named
// in this one place: the bundle store's NotebookBundle. Dropping it closes the
// notebook (its share of the connection, then its bundle lock).
#pragma once

#include "svc-file/bundle.h"

namespace qm {

using ActiveBundle = NotebookBundle;

}  // namespace qm
