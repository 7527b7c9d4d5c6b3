// Hand-over of the cache blocks of a loop between two warpgroups: the producer fills one of
// kStages shared buffers per block with async copies; the consumer computes on the block and
// hands its per-block results back; after the loop it hands over its final results once.
// Both builds use this one type over the instruction functions: today a stage is an async-copy
// group, a filled stage is published at the block-wide barrier, and the results go through two
// named barriers of both warpgroups. Bulk tensor copies and transaction barriers would change
// what these functions map onto, not the kernel that calls them.
#pragma once

#include "platform/build.h"
#include "platform/device.h"
#include "platform/instructions.h"

namespace vexel::platform {

template <int kStages_, unsigned kWarpgroupThreads>
struct BlockPipeline {
  static constexpr int kStages = kStages_;
  // Named barrier ids of the consumer's results: per block, and once after the loop. Distinct,
  // so that two arrivals of the consumer in a row never complete one barrier without the
  // producer.
  static constexpr unsigned kBlockResultBarrier = 0;
  static constexpr unsigned kFinalResultBarrier = 1;
  static constexpr unsigned kThreads = 2 * kWarpgroupThreads;
  static_assert(kStages == 2, "one block-wide barrier per block frees exactly the stage before");
  static_assert(kFinalResultBarrier < kNamedBarrierCount, "ids past CUTLASS's reserved ones");

  // The buffer that holds block j: consecutive blocks take consecutive stages.
  VEXEL_DEVICE static int stage(int j) { return j % kStages; }

  // Producer: the copies issued since the previous commit fill one stage.
  VEXEL_DEVICE static void producer_commit() { async_copy_commit(); }

  // Producer, before it refills a stage: its copies of the current block have landed and are
  // visible to the MMAs (which read through the async proxy), and it meets the consumer's
  // wait. From then on the consumer reads the current block, and the stage of the block before
  // it, which the consumer has finished with, is the producer's to refill.
  VEXEL_DEVICE static void producer_acquire() {
    async_copy_wait<0>();
    fence_async_shared();
    sync_threads();
  }

  // Consumer: waits for the current block. Its MMAs on the previous block have completed by
  // now, so meeting the producer here also releases that block's stage.
  VEXEL_DEVICE static void consumer_wait() { sync_threads(); }

  // Consumer: its results for the current block are in shared memory; the producer may read
  // them after producer_wait_results. The consumer goes on without waiting.
  VEXEL_DEVICE static void consumer_release() {
    named_barrier_arrive(kBlockResultBarrier, kThreads);
  }

  // Producer: waits for the consumer's results of the current block.
  VEXEL_DEVICE static void producer_wait_results() {
    named_barrier_sync(kBlockResultBarrier, kThreads);
  }

  // Consumer, after its last block: its final results are in shared memory.
  VEXEL_DEVICE static void consumer_release_final() {
    named_barrier_arrive(kFinalResultBarrier, kThreads);
  }

  // Producer, after its last block: waits for the consumer's final results.
  VEXEL_DEVICE static void producer_wait_final() {
    named_barrier_sync(kFinalResultBarrier, kThreads);
  }
};

}  // namespace vexel::platform
