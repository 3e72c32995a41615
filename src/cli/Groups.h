// How the files ready for their replace form the groups that commit
// together (the commit itself is engine/Group.h): a form without threads,
// files or clocks of its own, so that a test can drive it step by step.
//
// A group is open until it closes, and the groups commit one at a time, in
// the order they closed. The open group closes
// - once it holds `most` files, or a large file (which has a group of its
//   own: its flush is worth its time, and small files' lines need not wait
//   for it);
// - at once while the run stops, or while a file waits to be tried again
//   after a shortage: the group's files hold what that file needs;
// - once nothing in hand could still join it;
// - once no commit is going on or waiting, and it holds `least` files or
//   its first file has waited `linger`: so that a status line follows its
//   file by a bound that does not grow with `most`, while the flushes stay
//   few per file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaloc {

// Microseconds on the run's clock.
using Micros = std::uint64_t;
inline constexpr Micros kNever = UINT64_MAX;

class Groups {
 public:
  Groups(std::size_t most, std::size_t least, Micros linger) : most_(most), least_(least), linger_(linger) {}

  std::size_t Most() const { return most_; }

  // A file ready for its commit joins the open group; its group's number.
  std::uint32_t Join(bool large, Micros now);
  // The open group closes, if it holds a file.
  void Close();
  // Closes the open group where the last rule above says so.
  void Settle(Micros now);
  // When the open group closes by that rule, if nothing else happens first.
  Micros Deadline() const;

  // True when a closed group waits and none is being committed.
  bool MayCommit() const { return !committing_ && committed_ < closed_; }
  // The next group to commit, now being committed.
  std::uint32_t StartCommit();
  void CommitOver() { committing_ = false; }
  // No group open, closed or being committed.
  bool Empty() const { return openCount_ == 0 && !committing_ && committed_ == closed_; }

 private:
  bool Quiet() const { return !committing_ && committed_ == closed_; }

  const std::size_t most_;
  const std::size_t least_;
  const Micros linger_;
  std::uint32_t open_ = 1;  // the open group's number
  std::size_t openCount_ = 0;
  Micros openSince_ = 0;         // when its first file joined
  std::uint32_t closed_ = 0;     // groups up to this one have closed
  std::uint32_t committed_ = 0;  // groups up to this one have started their commit
  bool committing_ = false;
};

}  // namespace Tessaloc
