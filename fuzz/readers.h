// The entry of every fuzz target, one per reader of outside bytes. The
// readers are listed once, in readers.cmake; CMakeLists.txt writes them to
// fuzz_readers.inc as QM_FUZZ_READER(<reader>) lines; each <reader>.cc
// defines qm::fuzz::<reader>_fuzz::one_input, and the dispatcher
// (fuzz_main.cc) picks the one its program name names.
#pragma once

#include <cstddef>
#include <cstdint>

#define QM_FUZZ_READER(reader)                                 \
  namespace qm::fuzz::reader##_fuzz {                          \
    int one_input(const std::uint8_t* data, std::size_t size); \
  }
#include "fuzz_readers.inc"
#undef QM_FUZZ_READER
