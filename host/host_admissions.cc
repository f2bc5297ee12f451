#include "host/host_admissions.h"

#include <algorithm>
#include <utility>

namespace qm::host_space {

Admission::Admission(Admission&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      counted_(std::exchange(other.counted_, 0)) {}

Admission::~Admission() {
  if (ledger_ != nullptr) ledger_->release(bytes_);
}

void Admission::landed(std::uint64_t bytes) {
  if (ledger_ == nullptr) return;
  const std::uint64_t given = std::min(bytes, bytes_);
  bytes_ -= given;
  ledger_->release(given);
}

void Admission::landed_so_far(std::uint64_t total) {
  if (total <= counted_) return;
  landed(total - counted_);
  counted_ = total;
}

std::expected<Admission, NotAdmitted> AdmissionLedger::admit(
    std::uint64_t length, const std::function<SvcResult<std::uint64_t>()>& room) {
  std::lock_guard lock(mutex_);
  auto found = room();
  if (!found) return std::unexpected(NotAdmitted{0, std::move(found.error())});
  const std::uint64_t left = *found > in_flight_ ? *found - in_flight_ : 0;
  if (length > left) return std::unexpected(NotAdmitted{left, std::nullopt});
  in_flight_ += length;
  return Admission(this, length);
}

std::uint64_t AdmissionLedger::left_of(std::uint64_t room) const {
  std::lock_guard lock(mutex_);
  return room > in_flight_ ? room - in_flight_ : 0;
}

std::uint64_t AdmissionLedger::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void AdmissionLedger::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  in_flight_ -= bytes;
}

}  // namespace qm::host_space
