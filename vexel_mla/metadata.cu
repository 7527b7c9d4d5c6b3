// The tile scheduler kernel: divides the KV blocks of a batch into num_partitions runs of
// nearly equal cost, on the device, so the host never waits to build the schedule.
#include "vexel_mla/metadata.h"

#include <vector_types.h>

#include <algorithm>
#include <cstdint>

#include "platform/device.h"
#include "platform/launch.h"
#include "vexel_mla/check_kernel.h"
#include "vexel_mla/checks.h"

namespace vexel {

namespace {
constexpr unsigned kFullWarp = platform::kFullWarpMask;
constexpr int kWarpLanes = platform::kWarpSize;
}  // namespace

VEXEL_GLOBAL void get_mla_metadata_kernel(const MlaMetadataParams params) {
  using namespace vexel::platform;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr = params.tile_scheduler_metadata_ptr;
  int* num_splits_ptr = params.num_splits_ptr;
  const int batch_size = params.batch_size;
  const int block_size_n = params.block_size_n;
  const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks;
  const int num_partitions = params.num_partitions;
  const int lane = static_cast<int>(thread_idx().x);

  VEXEL_SHARED int num_blocks_shared[MaxBatchSize];
  VEXEL_SHARED int num_splits_shared[MaxBatchSize];

  // Block counts are taken without the usual (n + 63) / 64, which wraps for lengths near 2^31;
  // a lane's total is 64-bit and the warp total saturates, so that an overflow is seen.
  constexpr int kNoSequence = 0x7fffffff;
  int first_negative = kNoSequence;
  std::int64_t lane_total = 0;
  for (int i = lane; i < batch_size; i += kWarpLanes) {
    const int seqlen = seqlens_k_ptr[i];
    if (seqlen < 0) first_negative = std::min(first_negative, i);
    const int num_blocks = seqlen < 0 ? 0 : seqlen / block_size_n + (seqlen % block_size_n != 0);
    lane_total += num_blocks + fixed_overhead_num_blocks;
    num_blocks_shared[i] = num_blocks;
  }
  // The payload's rounding adds up to num_partitions - 1 to the total. (A record without
  // partitions is caught by the walk's own check below.)
  const int max_total = kNoSequence - std::max(num_partitions, 1);
  int total_num_blocks = static_cast<int>(lane_total > max_total ? kNoSequence : lane_total);
  for (int offset = kWarpLanes / 2; offset >= 1; offset /= 2) {
    const std::int64_t sum =
        std::int64_t{total_num_blocks} + shfl_xor(kFullWarp, total_num_blocks, offset);
    total_num_blocks = static_cast<int>(sum > max_total ? kNoSequence : sum);
    first_negative = std::min(first_negative, shfl_xor(kFullWarp, first_negative, offset));
  }
  VEXEL_DEVICE_CHECK(first_negative == kNoSequence, params.device_check_ptr, lane == 0,
                     sync_warp(kFullWarp), "negative length", "sequence", first_negative,
                     seqlens_k_ptr[first_negative]);
  sync_warp(kFullWarp);
  if (total_num_blocks > max_total) {
    // Cold: the first sequence at which the running count no longer fits.
    std::int64_t running = 0;
    int i = 0;
    while (running + num_blocks_shared[i] + fixed_overhead_num_blocks <= max_total) {
      running += num_blocks_shared[i] + fixed_overhead_num_blocks;
      ++i;
    }
    VEXEL_DEVICE_CHECK(false, params.device_check_ptr, lane == 0, sync_warp(kFullWarp),
                       "block count of the batch overflows", "sequence", i, seqlens_k_ptr[i]);
  }

  if (lane == 0) {
    const int payload =
        (total_num_blocks + num_partitions - 1) / num_partitions + fixed_overhead_num_blocks;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    num_splits_shared[0] = 0;
    for (int i = 0; i < num_partitions; ++i) {
      const int begin_idx = now_idx, begin_block = now_block, begin_n_split_idx = now_n_split_idx;
      int remain_payload = payload;
      while (now_idx < batch_size) {
        const int num_blocks = num_blocks_shared[now_idx];
        const int now_remain_blocks = num_blocks - now_block;
        if (remain_payload >= now_remain_blocks + fixed_overhead_num_blocks) {
          cum_num_splits += now_n_split_idx + 1;
          num_splits_shared[now_idx + 1] = cum_num_splits;
          remain_payload -= now_remain_blocks + fixed_overhead_num_blocks;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
        } else {
          if (remain_payload - fixed_overhead_num_blocks > 0) {
            now_block += remain_payload - fixed_overhead_num_blocks;
            ++now_n_split_idx;
          }
          break;
        }
      }
      int4 row;
      row.x = begin_idx;
      row.y = begin_block * block_size_n;
      row.z = now_block > 0 ? now_idx : now_idx - 1;
      row.w = now_block > 0 ? now_block * block_size_n : seqlens_k_ptr[now_idx - 1];
      int* row_ptr = tile_scheduler_metadata_ptr + i * kTileSchedulerMetaDataSize;
      *reinterpret_cast<int4*>(row_ptr) = row;
      // The reserved fields are written too, so that equal inputs give equal metadata.
      int4 tail;
      tail.x = begin_n_split_idx;
      tail.y = tail.z = tail.w = 0;
      *reinterpret_cast<int4*>(row_ptr + 4) = tail;
    }
    VEXEL_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  sync_warp(kFullWarp);

  for (int i = lane; i <= batch_size; i += kWarpLanes) {
    num_splits_ptr[i] = num_splits_shared[i];
  }
}

void get_mla_metadata_func(MlaMetadataParams& params, platform::Stream stream) {
  VEXEL_ASSERT(params.batch_size < MaxBatchSize);
  platform::launch(&get_mla_metadata_kernel, platform::Dim3(1), platform::Dim3(kWarpLanes), 0,
                   stream, params);
  VEXEL_CHECK_LAUNCH();
}

}  // namespace vexel
