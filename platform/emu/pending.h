// The pending asynchronous operations of one issuer (a thread's async copies, a warpgroup's
// MMAs), in issue order and grouped by commits. They complete only at a wait that covers their
// group: one that leaves the newest `keep` committed groups in flight completes every older
// group, whose operations are the queue's oldest ones. What completing means (landing a copy,
// running an MMA) is the instruction's; when it happens is the queue's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexel::emu {

template <class Op>
class PendingQueue {
 public:
  // Adds an operation to the open group.
  Op& issue() {
    groups_.push_back(open_);
    return ops_.emplace_back();
  }
  // Closes the open group.
  void commit() { ++open_; }

  // A wait that leaves the newest `keep` committed groups in flight, kAll for none and the open
  // group too: `done(ops, n)` completes the n oldest operations, the ones the wait covers, with
  // the rest still at ops[n..size()); then the queue drops them.
  static constexpr std::uint32_t kAll = UINT32_MAX;
  template <class Done>
  void complete(std::uint32_t keep, Done&& done) {
    if (keep == kAll) {
      commit();
      keep = 0;
    }
    const std::uint32_t limit = open_ > keep ? open_ - keep : 0;
    std::size_t n = 0;
    while (n < groups_.size() && groups_[n] < limit) ++n;
    if (n > 0) done(ops_.data(), n);
    const auto end = static_cast<std::ptrdiff_t>(n);
    ops_.erase(ops_.begin(), ops_.begin() + end);
    groups_.erase(groups_.begin(), groups_.begin() + end);
  }

  std::size_t size() const { return ops_.size(); }
  Op& operator[](std::size_t i) { return ops_[i]; }
  auto begin() const { return ops_.begin(); }
  auto end() const { return ops_.end(); }

  // Empty for a new block; the buffers stay, so that the next block does not allocate (and
  // fault in) them again.
  void clear() {
    ops_.clear();
    groups_.clear();
    open_ = 0;
  }

 private:
  std::vector<Op> ops_;
  std::vector<std::uint32_t> groups_;  // each operation's group
  std::uint32_t open_ = 0;             // the open group's number: groups committed so far
};

}  // namespace vexel::emu
