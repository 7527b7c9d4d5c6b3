// The pending asynchronous operations of one issuer (a thread's async copies, a warpgroup's
// MMAs), in issue order and grouped by commits. A wait that leaves the newest `keep` committed
// groups in flight completes every older group: its operations are the queue's oldest ones.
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
  // Groups committed and not completed by a wait yet.
  std::uint32_t committed() const { return open_ - completed_; }

  // The number of oldest operations that a wait keeping `keep` committed groups completes.
  std::size_t covered(std::uint32_t keep) const {
    const std::uint32_t limit = open_ > keep ? open_ - keep : 0;
    std::size_t n = 0;
    while (n < groups_.size() && groups_[n] < limit) ++n;
    return n;
  }
  // After such a wait has completed them: drops its `n` operations.
  void retire(std::size_t n, std::uint32_t keep) {
    const auto end = static_cast<std::ptrdiff_t>(n);
    ops_.erase(ops_.begin(), ops_.begin() + end);
    groups_.erase(groups_.begin(), groups_.begin() + end);
    if (open_ > keep && open_ - keep > completed_) completed_ = open_ - keep;
  }

  std::size_t size() const { return ops_.size(); }
  Op* data() { return ops_.data(); }
  Op& operator[](std::size_t i) { return ops_[i]; }
  const Op& operator[](std::size_t i) const { return ops_[i]; }
  auto begin() const { return ops_.begin(); }
  auto end() const { return ops_.end(); }

  // Empty for a new block; the buffers stay, so that the next block does not allocate (and
  // fault in) them again.
  void clear() {
    ops_.clear();
    groups_.clear();
    open_ = completed_ = 0;
  }

 private:
  std::vector<Op> ops_;
  std::vector<std::uint32_t> groups_;  // each operation's group
  std::uint32_t open_ = 0;             // the open group's number: groups committed so far
  std::uint32_t completed_ = 0;        // groups below it are completed
};

}  // namespace vexel::emu
