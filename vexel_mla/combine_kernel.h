// Split combine kernel: merges the fp32 split rows of a sequence into its output rows and
// log-sum-exp.
#pragma once

#include <vector_types.h>

#include <cmath>
#include <type_traits>

#include <cutlass/cutlass.h>

#include "platform/build.h"
#include "platform/convert.h"
#include "platform/device.h"
#include "platform/instructions.h"
#include "vexel_mla/check_kernel.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/params.h"

namespace vexel {

// Split combine: one block merges the split results of one (sequence, head, row).
template <int kHeadDimV_, int kMaxSplits_>
struct CombineKernelTraitsMla {
  static constexpr int kNThreads = 128;
  static constexpr int kWarpSize = platform::kWarpSize;
  static constexpr unsigned kFullWarpMask = platform::kFullWarpMask;
  static constexpr int kHeadDimV = kHeadDimV_;
  // One 16-byte vector of float32 accumulators per thread and split.
  static constexpr int kColsPerThread = 4;
  // Splits whose rows are loaded together, with their weights as one 16-byte vector.
  static constexpr int kSplitUnroll = 4;
  static constexpr int kMaxSplits = kMaxSplits_;
  // Log-sum-exp values each lane of the merging warp holds in registers.
  static constexpr int kSplitsPerLane = kMaxSplits / kWarpSize;

  static_assert(kNThreads * kColsPerThread == kHeadDimV, "one output row per block");
  static_assert(kMaxSplits % kWarpSize == 0, "every lane holds the same number of splits");
  static_assert(kColsPerThread * sizeof(float) == sizeof(float4) &&
                    kSplitUnroll * sizeof(float) == sizeof(float4),
                "columns and split weights are read as float4");
};

namespace combine_detail {

VEXEL_DEVICE float4 load_vector(const float* ptr) { return *reinterpret_cast<const float4*>(ptr); }

VEXEL_DEVICE void fma_vector(float4& acc, float4 row, float scale) {
  acc.x = fmaf(row.x, scale, acc.x);
  acc.y = fmaf(row.y, scale, acc.y);
  acc.z = fmaf(row.z, scale, acc.z);
  acc.w = fmaf(row.w, scale, acc.w);
}

}  // namespace combine_detail

template <typename T, typename ElementAccum, typename Index, int kHeadDimV, int kMaxSplits>
VEXEL_GLOBAL void vexel_fwd_splitkv_mla_combine_kernel(const FwdMlaParams params) {
  using namespace vexel::platform;
  using namespace vexel::combine_detail;
  using Traits = CombineKernelTraitsMla<kHeadDimV, kMaxSplits>;
  static_assert(std::is_same_v<ElementAccum, float>, "accumulators are read as float4");
  constexpr int kWarpSize = Traits::kWarpSize;
  constexpr unsigned kFullWarpMask = Traits::kFullWarpMask;
  constexpr int kColsPerThread = Traits::kColsPerThread;
  constexpr int kSplitUnroll = Traits::kSplitUnroll;
  constexpr int kSplitsPerLane = Traits::kSplitsPerLane;

  const int tidx = static_cast<int>(thread_idx().x);
  const int bidx = static_cast<int>(block_idx().x);
  const int num_head_rows = params.num_heads * params.seqlen_q;
  const int batch_idx = bidx / num_head_rows;
  const int head_row_idx = bidx % num_head_rows;
  const int head_idx = head_row_idx / params.seqlen_q;
  const int row_idx = head_row_idx % params.seqlen_q;

  const int* num_splits_ptr = static_cast<const int*>(params.num_splits_ptr);
  const int split_begin = num_splits_ptr[batch_idx];
  const int split_end = num_splits_ptr[batch_idx + 1];
  const bool splits_inside =
      0 <= split_begin && split_begin <= split_end && split_end <= params.num_split_slots;
  const bool reporter = tidx == 0 && head_row_idx == 0;
  // A violation that the decode kernel recorded is the cause of whatever else is wrong: the
  // first block reports it (its trap ends the launch), and so does the sequence's first block
  // before it reports a failing check below.
  if (reporter && (bidx == 0 || !splits_inside || split_end - split_begin > kMaxSplits)) {
    report_recorded_check(params);
  }
  // Reported by the sequence's first block; every block of the sequence stops.
  VEXEL_DEVICE_CHECK(splits_inside, params.device_check_ptr, reporter, sync_threads(),
                     "num_splits decreasing or outside the accumulators", "sequence", batch_idx,
                     split_end);
  const int actual_num_splits = split_end - split_begin;
  VEXEL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  // The decode kernel wrote the final results of unsplit sequences itself.
  if (actual_num_splits == 1) return;

  // 64-bit offsets: slots x rows x 512 outgrows int32 for large batches.
  const Index first_split_row = Index{split_begin} * num_head_rows + head_row_idx;
  const Index split_stride = Index{num_head_rows} * kHeadDimV;

  // Aligned for the four-weight vector loads.
  alignas(float4) VEXEL_SHARED ElementAccum split_scale[kMaxSplits];

  // From lane 0, so that the compiler knows the branch is uniform within each warp.
  const int warp_idx = shfl(kFullWarpMask, tidx / kWarpSize, 0);
  if (warp_idx == 0) {
    const int lane = tidx % kWarpSize;
    const ElementAccum* lse_accum =
        static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr) + first_split_row;
    ElementAccum lse_accum_local[kSplitsPerLane];
    for (int k = 0; k < kSplitsPerLane; ++k) {
      const int split = lane + k * kWarpSize;
      lse_accum_local[k] =
          split < actual_num_splits ? lse_accum[Index{split} * num_head_rows] : -INFINITY;
    }

    // fmaxf ignores a NaN operand.
    ElementAccum max_lse = -INFINITY;
    for (int k = 0; k < kSplitsPerLane; ++k) max_lse = fmaxf(max_lse, lse_accum_local[k]);
    for (int offset = kWarpSize / 2; offset >= 1; offset /= 2) {
      max_lse = fmaxf(max_lse, shfl_xor(kFullWarpMask, max_lse, offset));
    }
    // All splits empty: any finite shift works, and 0 keeps expf(-inf - 0) = 0.
    const ElementAccum lse_max = max_lse == -INFINITY ? 0.0f : max_lse;

    ElementAccum exp_sum = 0.0f;
    for (int k = 0; k < kSplitsPerLane; ++k) exp_sum += expf(lse_accum_local[k] - lse_max);
    for (int offset = kWarpSize / 2; offset >= 1; offset /= 2) {
      exp_sum += shfl_xor(kFullWarpMask, exp_sum, offset);
    }
    // +inf marks a row without keys, as the decode kernel writes it for unsplit rows; a NaN
    // split (NaN in its inputs) makes the merged row NaN.
    const ElementAccum merged_lse = exp_sum == 0.0f ? INFINITY : logf(exp_sum) + lse_max;
    if (tidx == 0) static_cast<ElementAccum*>(params.softmax_lse_ptr)[bidx] = merged_lse;

    for (int k = 0; k < kSplitsPerLane; ++k) {
      const int split = lane + k * kWarpSize;
      if (split < actual_num_splits) split_scale[split] = expf(lse_accum_local[k] - merged_lse);
    }
  }
  sync_threads();

  const ElementAccum* out_accum = static_cast<const ElementAccum*>(params.out_accum_ptr) +
                                  first_split_row * kHeadDimV + tidx * kColsPerThread;
  float4 acc{};
  int split = 0;
  for (; split + kSplitUnroll <= actual_num_splits; split += kSplitUnroll) {
    float4 rows[kSplitUnroll];
    for (int u = 0; u < kSplitUnroll; ++u) rows[u] = load_vector(out_accum + u * split_stride);
    const float4 scales = load_vector(&split_scale[split]);
    fma_vector(acc, rows[0], scales.x);
    fma_vector(acc, rows[1], scales.y);
    fma_vector(acc, rows[2], scales.z);
    fma_vector(acc, rows[3], scales.w);
    out_accum += kSplitUnroll * split_stride;
  }
  for (; split < actual_num_splits; ++split) {
    fma_vector(acc, load_vector(out_accum), split_scale[split]);
    out_accum += split_stride;
  }

  uint2 packed;
  packed.x = pack_pair<T>(acc.x, acc.y);
  packed.y = pack_pair<T>(acc.z, acc.w);
  T* out = static_cast<T*>(params.o_ptr) + batch_idx * params.o_batch_stride +
           head_idx * params.o_head_stride + row_idx * params.o_row_stride + tidx * kColsPerThread;
  store_global_8(out, packed);
}

}  // namespace vexel
