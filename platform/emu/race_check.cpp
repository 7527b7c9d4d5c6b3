/*
 * Finds pairs of accesses to one chunk of shared memory that no synchronisation orders, using
 * vector clocks. A thread's clock is its own epoch in own_ plus a reference-counted snapshot of
 * the others, which threads leaving the same barrier can share. Arriving publishes the clock and
 * advances the epoch; acquiring takes over what was published. An access is compared with the
 * chunk's last write, and a write also with the recorded MMA reads. Copies and MMAs stay in flight
 * until land() or mma_done() dates them. reset() sizes all of this and has to come first.
 */
#include "platform/emu/race_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/emu/cpu.h"
#include "platform/emu/engine.h"

namespace vexel::emu {
namespace {

constexpr std::uint32_t kChunkBytes = kAsyncCopyBytes;

std::string describe(const char* what, unsigned thread, unsigned warpgroup, Access kind,
                     const char* file, std::uint32_t line, bool in_flight) {
  char buf[256];
  // Indexed by the value of Access, so the order here must follow the enumerators'.
  const char* names[] = {"access",       "async copy", "matrix store", "warpgroup MMA read",
                         "shared store", "shared load"};
  const int n = kind == Access::mma
                    ? std::snprintf(buf, sizeof buf, "%s: %s of warpgroup %u (issued by thread %u)",
                                    what, names[static_cast<int>(kind)], warpgroup, thread)
                    : std::snprintf(buf, sizeof buf, "%s: %s by thread %u", what,
                                    names[static_cast<int>(kind)], thread);
  std::string s(buf, static_cast<std::size_t>(n));
  // The path is appended outside buf because its length has no bound, while the text above fits
  // 256 bytes easily.
  if (file != nullptr) s += std::string(" at ") + file + ":" + std::to_string(line);
  if (in_flight) s += ", still in flight (its covering wait has not come yet)";
  return s;
}

}  // namespace

bool RaceCheck::enabled_by_environment() {
  const char* env = std::getenv("VEXEL_EMU_RACE_CHECK");
  // On unless the variable is exactly 0; a value such as off leaves the check running.
  return env == nullptr || std::strcmp(env, "0") != 0;
}

void RaceCheck::reset(unsigned threads, unsigned warpgroups, std::size_t shared_bytes) {
  threads_ = threads;
  warpgroups_ = warpgroups;
  // Every thread starts at 1 of its own and on the zero snapshot of the others.
  own_.assign(threads, 1);
  base_.assign(threads, 0);
  arrived_.assign(threads, 0);
  versions_.assign(threads, 1);
  serial_ = 1;
  snapshots_.assign(1, Snapshot{serial_, threads});
  snapshot_entries_.assign(threads, 0);
  free_snapshots_.clear();
  generation_ = 0;
  barriers_.assign(kNumBarriers, BarrierClock{});
  // Generations start at 1, so the 0 in arrived_ matches no barrier.
  for (BarrierClock& b : barriers_) b.generation = ++generation_;
  barrier_clocks_.assign(std::size_t{kNumBarriers} * threads, 0);
  joins_.assign(std::size_t{warpgroups} * threads, 0);
  joined_.assign(warpgroups, Joined{});
  // Versions start at 1 and these at 0, so a warpgroup's first join takes in all its members.
  joined_versions_.assign(std::size_t{warpgroups} * kWarpgroupSize, 0);
  meetings_.clear();
  mma_reads_.clear();
  scratch_.assign(threads, 0);
  // A block's entries cost a few microseconds to clear, against milliseconds to run it.
  const std::size_t chunks = shared_bytes / kChunkBytes;
  writes_.assign(chunks, Write{});
  writing_sites_.clear();
  last_where_ = kNoWrite;
  reads_.assign(chunks * warpgroups, kNoRead);
}

namespace {

// Clock joins are the check's inner loop: vectorised, in an AVX2 form too (cpu.h).
__attribute__((always_inline)) inline void join_clocks(std::uint32_t* __restrict dst,
                                                       const std::uint32_t* __restrict src,
                                                       unsigned n) {
  for (unsigned u = 0; u < n; ++u) dst[u] = std::max(dst[u], src[u]);
}
// The always_inline body is compiled again here with AVX2 enabled, so the caller must have checked
// the processor first.
__attribute__((target("avx2"))) void join_clocks_avx2(std::uint32_t* __restrict dst,
                                                      const std::uint32_t* __restrict src,
                                                      unsigned n) {
  join_clocks(dst, src, n);
}
void join_clocks_baseline(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src,
                          unsigned n) {
  join_clocks(dst, src, n);
}

}  // namespace

void RaceCheck::join_into(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src) {
  if (cpu_has_avx2()) {
    join_clocks_avx2(dst, src, threads_);
  } else {
    join_clocks_baseline(dst, src, threads_);
  }
}

// The caller must fill all threads_ entries, since a recycled slot holds old ones, and take a
// reference, since the count starts at 0. Growing may move snapshot_entries_, so pointers into it
// have to be fetched after this call.
std::uint32_t RaceCheck::new_snapshot() {
  std::uint32_t s;
  if (free_snapshots_.empty()) {
    s = static_cast<std::uint32_t>(snapshots_.size());
    snapshots_.emplace_back();
    snapshot_entries_.resize(snapshot_entries_.size() + threads_);
  } else {
    s = free_snapshots_.back();
    free_snapshots_.pop_back();
  }
  // A recycled slot gets a new serial; otherwise a Joined that had recorded the old one would skip
  // the new contents.
  snapshots_[s] = {++serial_, 0};
  return s;
}

void RaceCheck::release(std::uint32_t s) {
  if (--snapshots_[s].refs == 0) free_snapshots_.push_back(s);
}

void RaceCheck::rebase(unsigned t, std::uint32_t s) {
  // Counted before the release, so that rebasing a thread on the snapshot it already has cannot
  // free it.
  ++snapshots_[s].refs;
  release(base_[t]);
  base_[t] = s;
  // The thread may now know more than the barrier it arrived at, so acquire() must not take that
  // barrier's clock as its whole snapshot.
  arrived_[t] = 0;
  ++versions_[t];
}

void RaceCheck::tick(unsigned t) {
  ++own_[t];
  ++versions_[t];
}

void RaceCheck::join_clock(std::uint32_t* dst, Joined& joined, unsigned t) {
  const std::uint64_t serial = snapshots_[base_[t]].serial;
  // Threads can share a snapshot: its serial lets the long join run once, and further threads add
  // only their own epoch.
  if (!joined.contains(serial)) {
    join_into(dst, snapshot(base_[t]));
    joined.add(serial);
  }
  dst[t] = std::max(dst[t], own_[t]);
}

void RaceCheck::arrive(unsigned t, int barrier) {
  BarrierClock& b = barriers_[barrier];
  join_clock(barrier_clock(barrier), b.joined, t);
  arrived_[t] = b.generation;
  // Published first, then advanced: arriving at epoch 3 leaves 3 in the barrier's clock and the
  // thread at 4, so this arrival does not cover its later accesses.
  tick(t);
}

void RaceCheck::acquire(unsigned t, int barrier) {
  BarrierClock& b = barriers_[barrier];
  std::uint32_t s;
  if (arrived_[t] == b.generation) {
    // What the thread knows of the others is in the barrier's clock already: the clock is its
    // new snapshot, taken once for every syncer of the release.
    if (b.snapshot == kNone) {
      b.snapshot = new_snapshot();
      // The barrier's own reference keeps the slot from being recycled until clear(), even when
      // the syncers have moved on.
      ++snapshots_[b.snapshot].refs;
      std::memcpy(snapshot_entries_.data() + std::size_t{b.snapshot} * threads_,
                  barrier_clock(barrier), threads_ * sizeof(std::uint32_t));
    }
    s = b.snapshot;
  } else {
    // A thread that has not arrived in this generation, or was rebased since, may know things the
    // barrier does not, so both clocks are merged.
    s = new_snapshot();
    std::uint32_t* entries = snapshot_entries_.data() + std::size_t{s} * threads_;
    std::memcpy(entries, snapshot(base_[t]), threads_ * sizeof(std::uint32_t));
    join_into(entries, barrier_clock(barrier));
  }
  rebase(t, s);
}

void RaceCheck::clear(int barrier) {
  BarrierClock& b = barriers_[barrier];
  std::fill_n(barrier_clock(barrier), threads_, 0u);
  if (b.snapshot != kNone) release(b.snapshot);
  // The joined serials must go with the zeroed clock, or later arrivals would skip their joins.
  b = BarrierClock{};
  b.generation = ++generation_;
}

void RaceCheck::join_all(const unsigned* members, unsigned count) {
  std::fill(scratch_.begin(), scratch_.end(), 0u);
  Joined joined;
  for (unsigned i = 0; i < count; ++i) join_clock(scratch_.data(), joined, members[i]);
  const std::uint32_t s = new_snapshot();
  std::memcpy(snapshot_entries_.data() + std::size_t{s} * threads_, scratch_.data(),
              threads_ * sizeof(std::uint32_t));
  // Starts only when all clocks are joined: members at epochs 2 and 5 share a snapshot holding 2
  // and 5, then go on at 3 and 6.
  for (unsigned i = 0; i < count; ++i) {
    rebase(members[i], s);
    tick(members[i]);
  }
}

bool RaceCheck::after_meeting(unsigned t, unsigned warpgroup, std::uint32_t meeting) const {
  const std::uint32_t* epochs = meetings_.data() + std::size_t{meeting} * kWarpgroupSize;
  const unsigned first = warpgroup * kWarpgroupSize;
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    // One member is enough. A thread publishes its epoch and then ticks, so an entry that reaches
    // the epoch recorded at the meeting can only come from something published after it.
    if (entry(t, first + l) >= epochs[l]) return true;
  }
  return false;
}

std::uint16_t RaceCheck::where(const Site& site, Access kind) {
  // Accesses come in runs from one site; a kernel has a few dozen.
  const auto same = [&](const WritingSite& s) {
    return std::bit_cast<std::uint64_t>(s.site) == std::bit_cast<std::uint64_t>(site) &&
           s.kind == kind;
  };
  if (last_where_ != kNoWrite && same(writing_sites_[last_where_ - 1])) return last_where_;
  const auto found = std::find_if(writing_sites_.begin(), writing_sites_.end(), same);
  if (found != writing_sites_.end()) {
    last_where_ = static_cast<std::uint16_t>(found - writing_sites_.begin() + 1);
    return last_where_;
  }
  // Places count from 1 and are kept in 16 bits, so 65535 is the last that fits.
  if (writing_sites_.size() == UINT16_MAX) {
    fail("race check: more than %d sites write shared memory in one block", UINT16_MAX);
  }
  writing_sites_.push_back({site, kind});
  last_where_ = static_cast<std::uint16_t>(writing_sites_.size());
  return last_where_;
}

void RaceCheck::write(unsigned t, std::uint32_t chunk, Access kind, bool in_flight,
                      const Site& site) {
  Write& w = writes_[chunk];
  const Side now{site, t, kind, in_flight};
  if (unordered(w, t)) report(chunk, now, side_of(w));
  std::uint32_t* reads = reads_of(chunk);
  for (unsigned g = 0; g < warpgroups_; ++g) {
    if (reads[g] == kNoRead) continue;
    const MmaReads& r = mma_reads_[reads[g] - 1];
    // A read in flight conflicts with a write by any thread, its own warpgroup's included.
    if (r.meeting == kReadInFlight || !after_meeting(t, g, r.meeting)) {
      report(chunk, now, side_of(r));
    }
    // Every read is ordered before this write, so a later access only needs to be ordered
    // after the write.
    reads[g] = kNoRead;
  }
  w = {in_flight ? kEpochInFlight : own_[t], static_cast<std::uint16_t>(t), where(site, kind)};
}

void RaceCheck::read(unsigned t, std::uint32_t chunk, Access kind, const Site& site) {
  const Write& w = writes_[chunk];
  if (unordered(w, t)) report(chunk, {site, t, kind, false}, side_of(w));
}

void RaceCheck::land(unsigned t, std::uint32_t chunk) {
  Write& w = writes_[chunk];
  // Dated at the wait, not the issue: a copy issued at epoch 3 and landed at 4 is not covered by a
  // barrier that saw only 3. The test leaves alone a record that another write has replaced
  // meanwhile.
  if (w.epoch == kEpochInFlight && w.thread == t) w.epoch = own_[t];
}

const std::uint32_t* RaceCheck::warpgroup_join(unsigned warpgroup) {
  std::uint32_t* join = joins_.data() + std::size_t{warpgroup} * threads_;
  std::uint32_t* seen = joined_versions_.data() + std::size_t{warpgroup} * kWarpgroupSize;
  // Clocks only grow, so joining the ones that changed since the last time is enough.
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    const unsigned t = warpgroup * kWarpgroupSize + l;
    if (seen[l] == versions_[t]) continue;
    seen[l] = versions_[t];
    join_clock(join, joined_[warpgroup], t);
  }
  return join;
}

std::uint32_t RaceCheck::mma_issue(unsigned warpgroup, unsigned issuer, const std::uint32_t* chunks,
                                   std::size_t count, const Site& site) {
  // The MMA reads once all of its warpgroup has issued it: a write is ordered before the read
  // when it is ordered before any issuing thread.
  const std::uint32_t* join = warpgroup_join(warpgroup);
  mma_reads_.push_back({site, issuer, kReadInFlight});
  const MmaReads& now = mma_reads_.back();
  const auto reads = static_cast<std::uint32_t>(mma_reads_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t chunk = chunks[i];
    const Write& w = writes_[chunk];
    if (unordered_join(w, join)) report(chunk, side_of(now), side_of(w));
    // A chunk keeps one read per warpgroup, so a newer MMA's number replaces the older one.
    reads_of(chunk)[warpgroup] = reads;
  }
  return reads;
}

std::uint32_t RaceCheck::meeting(unsigned warpgroup) {
  const std::uint32_t index = static_cast<std::uint32_t>(meetings_.size() / kWarpgroupSize);
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    const unsigned t = warpgroup * kWarpgroupSize + l;
    // Epochs are stored without a tick, in lane order, as after_meeting() expects; the third
    // meeting has index 2 and starts at 2 * kWarpgroupSize.
    meetings_.push_back(own_[t]);
  }
  return index;
}

void RaceCheck::mma_done(std::uint32_t meeting, std::uint32_t reads) {
  mma_reads_[reads - 1].meeting = meeting;
}

void RaceCheck::report(std::uint32_t chunk, const Side& now, const Side& before) {
  // Puts buffered output ahead of the report when both streams go to one place.
  std::fflush(stdout);
  std::fprintf(
      stderr,
      "vexel emulator: shared-memory race on bytes %u..%u of the shared window: two accesses, at "
      "least one a write, that no barrier, warp barrier or wait orders\n  %s\n  %s\n",
      chunk * kChunkBytes, chunk * kChunkBytes + kChunkBytes - 1,
      describe("this", now.thread, now.thread / kWarpgroupSize, now.kind, now.site.file_name(),
               now.site.line(), now.in_flight)
          .c_str(),
      describe("other", before.thread, before.thread / kWarpgroupSize, before.kind,
               before.site.file_name(), before.site.line(), before.in_flight)
          .c_str());
  fail("shared-memory race");
}

}  // namespace vexel::emu
