// GetBlobBytesInFlight: the count of `get_blob_bytes` commands now running,
// so that at most four run at once. A command enters before any other work
// and leaves when its ticket goes, whatever its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qm {

class GetBlobBytesInFlight {
 public:
  static constexpr std::uint32_t kMaxRunning = 4;

  // Proof of entry; leaving happens when it goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    friend class GetBlobBytesInFlight;
    explicit Ticket(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
  };

  // Raises the count by compare-and-swap while it reads 3 or less; answers
  // nothing when four commands already run.
  std::optional<Ticket> try_enter();
  std::uint32_t running() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace qm
