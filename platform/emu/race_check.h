// Happens-before race check on the emulated shared window. Every thread carries a vector
// clock; block and named barriers and the warp barrier carry clocks from their arrivers to
// their syncers. A thread's clock is its own entry and, for the other threads, a snapshot
// shared with the threads that took it at the same edge (the syncers of one barrier release,
// the members of one warp barrier): a barrier joins each distinct snapshot of its arrivers
// once, instead of every arriver's whole clock, and its syncers take its clock as one snapshot.
// Each 16-byte chunk remembers its last write (an async copy, in flight from issue to its covering
// wait, or a matrix store) as the writer's epoch, and, per warpgroup, the last warpgroup MMA that
// read it (in flight from issue to the covering wait), by the name of that MMA's reads: what an
// MMA's reads need for a report and their end live once per MMA, so the wait that ends them touches
// no chunk. Two conflicting accesses that no edge orders fail the launch with both sides on
// standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <vector>

namespace vexel::emu {

using Site = std::source_location;

enum class Access : std::uint8_t { none, async_copy, matrix_store, mma, shared_store, shared_load };

class RaceCheck {
 public:
  // On unless VEXEL_EMU_RACE_CHECK is "0" (read at every launch).
  static bool enabled_by_environment();

  void reset(unsigned threads, unsigned warpgroups, std::size_t shared_bytes);

  // Clock edges. A barrier arrival publishes the arriver's clock; the barrier's release hands
  // the joined clock to each syncer; clear() starts the barrier's next generation.
  void arrive(unsigned t, int barrier);
  void acquire(unsigned t, int barrier);
  void clear(int barrier);
  // A warp barrier: every member gets every member's clock.
  void join_all(const unsigned* members, unsigned count);

  // A write at its point (matrix store), or the issue of an async copy, whose interval stays
  // open until land().
  void write(unsigned t, std::uint32_t chunk, Access kind, bool in_flight, const Site& site);
  // A thread's plain read: the chunk's last write must be ordered before it (a copy covered by
  // its wait, a store behind a barrier). Plain reads are not remembered.
  void read(unsigned t, std::uint32_t chunk, Access kind, const Site& site);
  // The copy's covering wait: its write is ordered after what the wait is ordered after.
  void land(unsigned t, std::uint32_t chunk);

  // A warpgroup MMA reads `chunks` from the moment its last thread issued it; returns the
  // name of these reads, for mma_done.
  std::uint32_t mma_issue(unsigned warpgroup, unsigned issuer, const std::uint32_t* chunks,
                          std::size_t count, const Site& site);
  // The warpgroup's threads meet at a wait; returns the meeting that ends MMA reads.
  std::uint32_t meeting(unsigned warpgroup);
  // The wait ends the reads `reads` of a retired MMA; a chunk that a later MMA of the warpgroup
  // reads stays that one's (still in flight, or ended by its own mma_done).
  void mma_done(std::uint32_t meeting, std::uint32_t reads);

 private:
  // The per-chunk entries are the check's working set, read at every access, so they are kept
  // small (cache misses on them are most of the check's time): a write names its site and kind
  // by their index among the block's writing sites, and an async copy in flight has no epoch
  // yet, which no clock reaches.
  static constexpr std::uint32_t kEpochInFlight = UINT32_MAX;
  static constexpr std::uint16_t kNoWrite = 0;
  struct Write {
    std::uint32_t epoch = 0;
    std::uint16_t thread = 0;
    std::uint16_t where = kNoWrite;  // 1 + its index in writing_sites_
  };
  static_assert(sizeof(Write) == 8);
  struct WritingSite {
    Site site;
    Access kind;
  };
  std::uint16_t where(const Site& site, Access kind);
  // One mma_issue of the block: its side, and whether a wait has ended its reads.
  static constexpr std::uint32_t kReadInFlight = UINT32_MAX;
  struct MmaReads {
    Site site;
    unsigned issuer = 0;
    std::uint32_t meeting = kReadInFlight;  // or the meeting that ended them
  };
  // A chunk's last MMA read by a warpgroup: 1 + the index of its MmaReads, 0 for none.
  static constexpr std::uint32_t kNoRead = 0;
  std::uint32_t* reads_of(std::uint32_t chunk) {
    return reads_.data() + std::size_t{chunk} * warpgroups_;
  }
  // A side of a race, for the report.
  struct Side {
    Site site;
    unsigned thread;
    Access kind;
    bool in_flight;
  };
  Side side_of(const Write& w) const {
    const WritingSite& s = writing_sites_[w.where - 1];
    return {s.site, w.thread, s.kind, w.epoch == kEpochInFlight};
  }
  static Side side_of(const MmaReads& r) {
    return {r.site, r.issuer, Access::mma, r.meeting == kReadInFlight};
  }

  // The last few snapshots joined into a clock that only grows: joining one of them again
  // changes nothing. Serials are never reused within a block, 0 is none.
  struct Joined {
    std::uint64_t serials[4] = {};
    unsigned next = 0;
    bool contains(std::uint64_t serial) const {
      return serial == serials[0] || serial == serials[1] || serial == serials[2] ||
             serial == serials[3];
    }
    void add(std::uint64_t serial) { serials[next++ % 4] = serial; }
  };
  struct Snapshot {
    std::uint64_t serial = 0;
    unsigned refs = 0;  // threads on it, and the barrier whose release made it
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // A barrier's clock in its current generation: what its arrivers published so far.
  struct BarrierClock {
    std::uint64_t generation = 0;
    std::uint32_t snapshot = kNone;  // taken by its first syncer, shared by the others
    Joined joined;
  };

  const std::uint32_t* snapshot(std::uint32_t s) const {
    return snapshot_entries_.data() + std::size_t{s} * threads_;
  }
  std::uint32_t* barrier_clock(int barrier) {
    return barrier_clocks_.data() + std::size_t(barrier) * threads_;
  }
  // Thread t's clock entry for thread u.
  std::uint32_t entry(unsigned t, unsigned u) const {
    return u == t ? own_[t] : snapshot(base_[t])[u];
  }
  // The write is not ordered before an access of thread t, or before one of a warpgroup whose
  // issuers' clocks joined are `join`.
  bool unordered(const Write& w, unsigned t) const {
    return w.where != kNoWrite && entry(t, w.thread) < w.epoch;
  }
  static bool unordered_join(const Write& w, const std::uint32_t* join) {
    return w.where != kNoWrite && join[w.thread] < w.epoch;
  }
  std::uint32_t new_snapshot();
  void release(std::uint32_t s);
  void rebase(unsigned t, std::uint32_t s);
  void tick(unsigned t);
  void join_into(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src);
  void join_clock(std::uint32_t* dst, Joined& joined, unsigned t);
  bool after_meeting(unsigned t, unsigned warpgroup, std::uint32_t meeting) const;
  const std::uint32_t* warpgroup_join(unsigned warpgroup);
  [[noreturn]] void report(std::uint32_t chunk, const Side& now, const Side& before);

  unsigned threads_ = 0;
  unsigned warpgroups_ = 0;
  std::vector<std::uint32_t> own_;       // per thread: its own entry
  std::vector<std::uint32_t> base_;      // per thread: its snapshot of the others
  std::vector<std::uint64_t> arrived_;   // per thread: the barrier generation it arrived at, if
                                         // its snapshot is the same since
  std::vector<std::uint32_t> versions_;  // per thread: bumped when its clock changes
  std::vector<Snapshot> snapshots_;
  std::vector<std::uint32_t> snapshot_entries_;  // snapshots x threads
  std::vector<std::uint32_t> free_snapshots_;
  std::uint64_t serial_ = 0;
  std::uint64_t generation_ = 0;  // barrier generations, never reused within a block
  std::vector<BarrierClock> barriers_;
  std::vector<std::uint32_t> barrier_clocks_;   // barriers x threads
  std::vector<std::uint32_t> joins_;            // warpgroups x threads: its issuers' clocks joined
  std::vector<Joined> joined_;                  // per warpgroup: into joins_
  std::vector<std::uint32_t> joined_versions_;  // warpgroups x 128
  std::vector<std::uint32_t> meetings_;         // 128 epochs per meeting
  std::vector<std::uint32_t> scratch_;
  std::vector<Write> writes_;  // per chunk
  std::vector<WritingSite> writing_sites_;
  std::uint16_t last_where_ = kNoWrite;
  std::vector<std::uint32_t> reads_;  // chunks x warpgroups
  std::vector<MmaReads> mma_reads_;   // the block's mma_issue calls
};

}  // namespace vexel::emu
