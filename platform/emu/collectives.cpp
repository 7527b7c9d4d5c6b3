// Barriers and warp collectives: the meetings of a block's threads.
#include <algorithm>
#include <iterator>

#include "platform/emu/collectives.h"

namespace vexel::emu {

// Only threads parked on this id are woken. The thread that completes the round is still running,
// and one that arrived with sync false never parked, so neither matches.
void release_barrier(Block& b, int id) {
  for (unsigned i = 0; i < b.num_threads; ++i) {
    Thread& t = b.threads[i];
    if (t.wait == WaitKind::barrier && t.wait_id == id) {
      if (b.race) b.race->acquire(i, id);
      wake(t);
    }
  }
  if (b.race) b.race->clear(id);
  // The expected count may stay stale, because the first arrival of the next round overwrites it.
  b.barriers[id].arrived = 0;
}

// Runs on each arrival and again from thread_exit, so a lane that is gone is caught whether it
// exits before or after the others arrive.
void check_warp_meeting(Block& b, unsigned warp) {
  const WarpMeeting& m = b.warps[warp];
  // A block whose threads all live and whose warps are whole has nothing to find here.
  if (m.arrived == 0 || (b.live == b.num_threads && b.num_threads % kWarpSize == 0)) return;
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(m.members >> lane & 1u)) continue;
    const unsigned tid = warp * kWarpSize + lane;
    // The bound test comes first because threads holds num_threads entries. With 40 threads, lane
    // 8 of warp 1 would be thread 40, which does not exist.
    if (tid >= b.num_threads || b.threads[tid].exited) {
      fail(
          "warp %u: a warp collective (member mask 0x%08x) is reached by only part of its warp; "
          "lane %d has exited or does not exist",
          warp, m.members, lane);
    }
  }
}

// A count of 0 means every live thread of the block. With sync false the caller only registers its
// arrival and runs on.
void barrier(int id, unsigned count, bool sync) {
  Block& b = current_block();
  if (id < 0 || id >= kNumBarriers) fail("barrier id %d is outside 0..%d", id, kNumBarriers - 1);
  Barrier& bar = b.barriers[id];
  if (bar.arrived == 0) {
    bar.expected = count;
  } else if (bar.expected != count) {
    fail("barrier %d is used with thread counts %u and %u at once", id, bar.expected, count);
  }
  // Worked out anew at each arrival, since exits lower the live count. If an exit is what
  // completes block barrier 0, thread_exit releases it.
  const unsigned needed = count == 0 ? b.live : count;
  const unsigned self = current_thread().linear;
  if (b.race) b.race->arrive(self, id);
  if (++bar.arrived >= needed) {
    // The completing thread never parks, so release_barrier would pass it over; it has to acquire
    // here, before the release clears the barrier's race record.
    if (sync && b.race) b.race->acquire(self, id);
    release_barrier(b, id);
    return;
  }
  if (sync) wait(WaitKind::barrier, id);
}

void sync_threads() { barrier(0, 0, true); }

namespace {

// The current lane joins its warp's collective meeting, which it opens if it is the first.
WarpMeeting& join_warp_meeting(CollectiveKind kind, std::uint32_t mask) {
  Block& b = current_block();
  const unsigned warp = current_thread().linear / kWarpSize;
  const unsigned lane = current_thread().linear % kWarpSize;
  // A lane outside its own mask would set an arrival bit that members lacks, and the two could
  // then never be equal.
  if (!(mask >> lane & 1u)) {
    fail("lane %u of warp %u calls a warp collective whose member mask 0x%08x leaves it out", lane,
         warp, mask);
  }
  WarpMeeting& m = b.warps[warp];
  if (m.arrived == 0) {
    m.members = mask;
    m.kind = kind;
    std::fill(std::begin(m.payloads), std::end(m.payloads), nullptr);
  } else if (m.members != mask || m.kind != kind) {
    fail("warp %u: lanes meet at different warp collectives (member masks 0x%08x and 0x%08x)", warp,
         m.members, mask);
  }
  return m;
}

// Records the lane's arrival; true when it completes the meeting, else it waits there.
bool arrive_at_warp_meeting(WarpMeeting& m, CollectiveKind kind) {
  const unsigned warp = current_thread().linear / kWarpSize;
  // The remainder binds tighter than the shift: thread 37 is lane 5 of warp 1 and sets bit 0x20.
  m.arrived |= 1u << current_thread().linear % kWarpSize;
  check_warp_meeting(current_block(), warp);
  if (m.arrived == m.members) return true;
  wait(WaitKind::warp_collective, kind);
  return false;
}

}  // namespace

// The last lane to arrive computes the results of all members, stores each in its thread and wakes
// it; the other lanes merely return what was stored while they waited.
std::uint32_t warp_collective(CollectiveKind kind, std::uint32_t mask, std::uint32_t value,
                              int param) {
  Block& b = current_block();
  Thread& t = current_thread();
  const unsigned warp = t.linear / kWarpSize;
  const unsigned lane = t.linear % kWarpSize;
  WarpMeeting& m = join_warp_meeting(kind, mask);
  m.values[lane] = value;
  m.params[lane] = param;
  if (!arrive_at_warp_meeting(m, kind)) return t.collective_result;
  // The warp barrier orders memory among its members; shuffles only exchange registers.
  if (kind == kSyncWarp && b.race) {
    unsigned members[kWarpSize];
    unsigned count = 0;
    for (unsigned l = 0; l < kWarpSize; ++l) {
      if (m.members >> l & 1u) members[count++] = warp * kWarpSize + l;
    }
    b.race->join_all(members, count);
  }
  std::uint32_t votes = 0;
  for (unsigned l = 0; l < kWarpSize; ++l) {
    if (m.members >> l & 1u && m.values[l] != 0) votes |= 1u << l;
  }
  for (unsigned l = 0; l < kWarpSize; ++l) {
    if (!(m.members >> l & 1u)) continue;
    unsigned src = l;
    // The remainder keeps the source within 0..31 for the shift and array index below. Lane 5 with
    // parameter 1 reads lane 4.
    if (kind == kShuffleXor) src = (l ^ static_cast<unsigned>(m.params[l])) % kWarpSize;
    if (kind == kShuffleIndex) src = static_cast<unsigned>(m.params[l]) % kWarpSize;
    // A source outside the member mask gives the lane its own value back.
    if (!(m.members >> src & 1u)) src = l;
    Thread& dst = b.threads[warp * kWarpSize + l];
    dst.collective_result = kind == kBallot ? votes : m.values[src];
    if (&dst != &t) wake(dst);
  }
  m.arrived = 0;
  return t.collective_result;
}

std::uint32_t whole_warp_mask() {
  const Block& b = current_block();
  const unsigned first = current_thread().linear / kWarpSize * kWarpSize;
  const unsigned lanes = std::min<unsigned>(kWarpSize, b.num_threads - first);
  // A full warp is handled apart because shifting a 32-bit value by 32 is undefined. In a block of
  // 40 threads, warp 1 has 8 lanes and gets 0xff.
  return lanes == kWarpSize ? platform::kFullWarpMask : (1u << lanes) - 1;
}

// The last lane calls run once for the whole warp. Payloads may point into the waiting lanes'
// stacks, since those fibers stay suspended until the wakes that follow run.
void warp_collective_run(CollectiveKind kind, std::uint32_t mask, const void* payload,
                         void (*run)(const void* const* payloads, std::uint32_t members)) {
  Block& b = current_block();
  Thread& t = current_thread();
  const unsigned warp = t.linear / kWarpSize;
  WarpMeeting& m = join_warp_meeting(kind, mask);
  m.payloads[t.linear % kWarpSize] = payload;
  if (!arrive_at_warp_meeting(m, kind)) return;
  run(m.payloads, m.members);
  m.arrived = 0;
  for (unsigned l = 0; l < kWarpSize; ++l) {
    Thread& other = b.threads[warp * kWarpSize + l];
    if ((m.members >> l & 1u) && &other != &t) wake(other);
  }
}

}  // namespace vexel::emu
