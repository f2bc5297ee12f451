// Where the rows of the linearity benchmark are measured. At full size each
// row runs in a child process of its own: no row reads in a heap that
// another row's inputs of megabytes have grown and cut up, or meets files
// another has left, and a row that crashes fails alone; the child hands its
// result back through a pipe. At small sizes the rows run in the benchmark's
// own process, which costs a child's start and first touch of its memory
// for each of them.
#pragma once

#include "bench/linear_cases.h"
#include "bench/linear_ladder.h"

namespace qm::bench::linear {

// The allocator keeps the memory it was given from one call to the next: no
// trimming, and no block mapped on its own. Otherwise a large call's cost
// would hold the system's mapping and first touch of its pages, again at
// every call, and on a virtual machine a first touch can cost more than the
// reading of the bytes on the page, by amounts that vary from one size to
// the next. For the process that measures, before it does.
void keep_memory();

RowResult measure_apart(const LinearCase& row, const Ladder& ladder);

}  // namespace qm::bench::linear
