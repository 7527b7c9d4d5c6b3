// Hand-over of the units of a loop between two warpgroups: the producer fills one of kStages
// shared buffers per unit with async copies (or its own stores), up to kInFlight units ahead of
// the consumer; the
// consumer computes on the unit, hands its per-unit results back, and frees the buffer once
// nothing reads it any more; after the loop it hands over its final results once.
// The units of a loop are [begin, end), walked from end - 1 down; the object holds that range,
// so both sides derive from it which signals the other one gives, and no count is matched by
// hand. Every signal is a named barrier of both warpgroups: one side arrives, the other syncs.
// A barrier id must never be arrived at twice by one side before the other side has synced it
// (the two arrivals would complete it alone): the per-unit signals alternate between two ids
// by the unit's parity, and between two units of one parity each side syncs a signal of the
// other (the kernel's schedule says which).
#pragma once

#include "platform/build.h"
#include "platform/device.h"
#include "platform/instructions.h"

namespace vexel::platform {

template <int kStages_, unsigned kWarpgroupThreads>
struct BlockPipeline {
  static constexpr int kStages = kStages_;
  // Units in use by the consumer at once: one whose scores it computes, one whose values it
  // multiplies; the other stages are in flight.
  static constexpr int kInUse = 2;
  static constexpr int kInFlight = kStages - kInUse;
  static constexpr unsigned kFilledBarrier = 0;  // and 1
  static constexpr unsigned kFreedBarrier = 2;
  static constexpr unsigned kResultBarrier = 3;  // and 4
  static constexpr unsigned kFinalResultBarrier = 5;
  static constexpr unsigned kThreads = 2 * kWarpgroupThreads;
  static_assert(kInFlight == 2, "the producer's copy waits below leave at most two groups");
  static_assert(kFinalResultBarrier < kNamedBarrierCount, "ids past CUTLASS's reserved ones");

  int begin;
  int end;

  // The buffer that holds unit j: consecutive units take consecutive stages.
  VEXEL_DEVICE static int stage(int j) { return j % kStages; }
  VEXEL_DEVICE static unsigned parity(int j) { return static_cast<unsigned>(j) % 2; }

  VEXEL_DEVICE int top() const { return end - 1; }
  // Units the producer loads before the loop: the first, and those in flight behind it.
  VEXEL_DEVICE int first_loads() const {
    return end - begin < kInFlight + 1 ? end - begin : kInFlight + 1;
  }
  // Producer, in the loop iteration of unit j: the unit it loads then, into the stage that
  // unit j + 1 frees; below `begin` when there is none.
  VEXEL_DEVICE static int load_in_iteration(int j) { return j - kInFlight - 1; }

  // Producer: the copies issued since the previous commit fill one unit.
  VEXEL_DEVICE static void producer_commit() { async_copy_commit(); }

  // Producer: unit j's copies have landed, for this thread; the units loaded after j stay in
  // flight.
  VEXEL_DEVICE void producer_land(int j) const {
    const int newer = (j == top() ? first_loads() : kInFlight) - 1;
    const int in_range = j - begin;
    const int pending = newer < in_range ? newer : in_range;
    if (pending >= 2) {
      async_copy_wait<2>();
    } else if (pending == 1) {
      async_copy_wait<1>();
    } else {
      async_copy_wait<0>();
    }
  }

  // Producer: what it wrote into unit j's stage, landed copies or its own stores, is visible to
  // the MMAs (which read through the async proxy); the consumer may compute on it.
  VEXEL_DEVICE static void producer_signal_filled(int j) {
    fence_async_shared();
    named_barrier_arrive(kFilledBarrier + parity(j), kThreads);
  }

  // Producer: unit j, as its copies filled it, is ready for the consumer.
  VEXEL_DEVICE void producer_publish(int j) const {
    producer_land(j);
    producer_signal_filled(j);
  }

  // Consumer: waits until unit j is in shared memory.
  VEXEL_DEVICE static void consumer_wait(int j) {
    named_barrier_sync(kFilledBarrier + parity(j), kThreads);
  }

  // Consumer: nothing of it reads unit j any more. Signalled only when the producer reuses the
  // unit's stage within the loop.
  VEXEL_DEVICE void consumer_release(int j) const {
    if (j < end && j - kStages >= begin) named_barrier_arrive(kFreedBarrier, kThreads);
  }

  // Producer, before it loads unit j: the stage is free of the unit kStages above, if the loop
  // had one (and the producer is done with that unit itself).
  VEXEL_DEVICE void producer_acquire(int j) const {
    if (j + kStages < end) named_barrier_sync(kFreedBarrier, kThreads);
  }

  // Consumer: its results for unit j are in shared memory; the producer may read them after
  // producer_wait_results(j). The consumer goes on without waiting.
  VEXEL_DEVICE static void consumer_release_results(int j) {
    named_barrier_arrive(kResultBarrier + parity(j), kThreads);
  }

  // Producer: waits for the consumer's results of unit j.
  VEXEL_DEVICE static void producer_wait_results(int j) {
    named_barrier_sync(kResultBarrier + parity(j), kThreads);
  }

  // Consumer, after its last unit: its final results are in shared memory.
  VEXEL_DEVICE static void consumer_release_final() {
    named_barrier_arrive(kFinalResultBarrier, kThreads);
  }

  // Producer, after its last unit: waits for the consumer's final results.
  VEXEL_DEVICE static void producer_wait_final() {
    named_barrier_sync(kFinalResultBarrier, kThreads);
  }
};

}  // namespace vexel::platform
