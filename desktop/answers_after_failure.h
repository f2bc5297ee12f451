// The answers of the calls a failing job drops. A call whose task throws is
// answered by its reply channel going away unanswered; while the throw is
// on its way out of a job, such an answer waits in the job's scope and goes
// once the job's failure has been reported, so that whoever reads the
// answer finds the report written already (a program whose input ends with
// that answer ends with the report in its trail).
#pragma once

#include <array>
#include <cstddef>

#include "desktop/invocation.h"

namespace qm::desktop {

class AnswersAfterFailure {
 public:
  // The calling thread's scope until it goes (a scope made inside another
  // hides the outer one meanwhile).
  AnswersAfterFailure();
  // Gives the answers it holds, in the order the channels came.
  ~AnswersAfterFailure();
  AnswersAfterFailure(const AnswersAfterFailure&) = delete;
  AnswersAfterFailure& operator=(const AnswersAfterFailure&) = delete;

  // The calling thread's scope while an exception thrown inside it is on
  // its way out; null otherwise (the channel then answers at once).
  static AnswersAfterFailure* unwinding();
  // Takes `channel`, unanswered, until the scope goes; false when the scope
  // is full, the channel left as it was. It allocates nothing: a channel's
  // destructor calls it during unwinding.
  bool hold(ReplyChannel& channel);

 private:
  // A job holds one call; a few spare places cost nothing.
  static constexpr std::size_t kPlaces = 4;

  AnswersAfterFailure* const outer_;
  const int exceptions_;  // in flight when the scope began
  std::array<ReplyChannel, kPlaces> held_;
  std::size_t count_ = 0;
};

}  // namespace qm::desktop
