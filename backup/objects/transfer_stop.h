// TransferStop: the stop of a piece of work's streamed transfers, set from
// another thread (the lease's keeper, once it finds the lease is no longer
// the work's), and the reader and sink that apply it.
//
// A transport moves a body in pieces: the folder reads its body 64 KiB at a
// time and writes a download out as it reads it, the remote transports hand
// a download to its sink as it arrives and send an upload from a spooled
// copy a piece at a time. StoppingReader and StoppingSink, wrapped around
// the caller's body or sink, fail at their next piece once the stop is set,
// so that the transfer ends there whatever the transport. A transport that
// sends a body later from a copy of its own (the spooled upload) asks the
// body's reader for its stop (ByteReader::stop) and reads it between the
// copy's pieces too, and before each attempt.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "backup/objects/byte_stream.h"

namespace qm {

class TransferStop {
 public:
  void set() { set_.store(true, std::memory_order_release); }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_ = false;
};

namespace transfer_stop {

// What a piece read or written after the stop fails with: a kind of its
// own, never Interrupted, which the writers repeat.
IoError stopped();
// stopped() once `stop` is set; passes without a stop.
IoResult<void> check(const TransferStop* stop);

}  // namespace transfer_stop

// The caller's body, read piece by piece until the stop is set.
class StoppingReader final : public ByteReader {
 public:
  // `source` and `stop` must outlive the reader.
  StoppingReader(ByteReader& source, const TransferStop& stop) : source_(source), stop_(stop) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  const TransferStop* stop() const override { return &stop_; }

 private:
  ByteReader& source_;
  const TransferStop& stop_;
};

// The caller's sink, written piece by piece until the stop is set.
class StoppingSink final : public ByteWriter {
 public:
  // `sink` and `stop` must outlive it.
  StoppingSink(ByteWriter& sink, const TransferStop& stop) : sink_(sink), stop_(stop) {}

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override { return sink_.flush(); }

 private:
  ByteWriter& sink_;
  const TransferStop& stop_;
};

}  // namespace qm
