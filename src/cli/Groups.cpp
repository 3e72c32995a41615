/*
 * Tracks the groups by counters alone: Join fills the open number, Close moves it on, and
 * StartCommit takes the closed numbers in order.
 */
#include "cli/Groups.h"

namespace Tessaloc {

std::uint32_t Groups::Join(bool large, Micros now) {
  // The small files' group closes first, so the large file gets a number of its own.
  if (large) Close();
  if (openCount_ == 0) openSince_ = now;
  ++openCount_;
  const std::uint32_t group = open_;
  if (large || openCount_ >= most_) Close();
  return group;
}

void Groups::Close() {
  if (openCount_ == 0) return;
  closed_ = open_++;
  openCount_ = 0;
}

void Groups::Settle(Micros now) {
  if (openCount_ > 0 && Quiet() && (openCount_ >= least_ || now >= Deadline())) Close();
}

Micros Groups::Deadline() const {
  if (openCount_ == 0 || !Quiet()) return kNever;
  return openSince_ + linger_;
}

std::uint32_t Groups::StartCommit() {
  committing_ = true;
  return ++committed_;
}

}  // namespace Tessaloc
