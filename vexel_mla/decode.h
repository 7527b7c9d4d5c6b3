// Entry point of the attention kernels for one element type: checks the record against the
// compiled configuration and enqueues the decode and combine kernels on `stream`. Defined in
// the per-type units; throws vexel::LaunchError on a violated invariant or a runtime error.
#pragma once

#include "platform/runtime.h"
#include "vexel_mla/params.h"

namespace vexel {

// The one configuration the kernels are compiled for: 576 query/key channels whose first 512
// are the values, 64-row query tiles over 64-token cache blocks (one page each), 8 warps.
inline constexpr int kMlaHeadDim = 576;
inline constexpr int kMlaHeadDimV = 512;
inline constexpr int kMlaBlockM = 64;
inline constexpr int kMlaBlockN = 64;
inline constexpr int kMlaNWarps = 8;
// The score scale as the kernels hold it, a float32, must be normal; above this bound the
// float32 online softmax loses rows to NaN (measured from 1e8 on, sound at 3e7): the rounding
// of a score times the scale outgrows what ex2 takes. An FP8 cache's scores are of its codes,
// up to kE4m3Max times its values, so the product of its two scales is held to the bound over
// kE4m3Max.
inline constexpr double kMaxSoftmaxScale = 1e7;
inline constexpr double kE4m3Max = 448;
inline constexpr float kMaxFp8ScoreScale = static_cast<float>(kMaxSoftmaxScale / kE4m3Max);

// The most scheduler partitions one call may have: the largest combine kernel merges 160
// split slots per sequence, and a sequence is cut at most once per partition.
inline constexpr int kMaxPartitions = 160;

// The combine kernel's instances by the splits each merges, smallest first. A launch takes the
// smallest that holds its partitions: each lane keeps splits / 32 log-sum-exp values in
// registers.
inline constexpr int kCombineSplitCaps[] = {32, 64, 96, 128, 160};

// The instance a launch over `partitions` partitions takes; 0 for more than the largest holds.
constexpr int combine_splits_for(int partitions) {
  for (const int cap : kCombineSplitCaps) {
    if (partitions <= cap) return cap;
  }
  return 0;
}
static_assert(combine_splits_for(kMaxPartitions) == kMaxPartitions);

// KvT is the cache's element type: T, or cutlass::float_e4m3_t for an FP8 cache.
template <typename T, int kHeadDim, typename KvT = T>
void run_mha_fwd_splitkv_mla(FwdMlaParams& params, platform::Stream stream);

// The sparse decode's caches, read row by row at the slots of a per-token list: rows of T as the
// paged cache holds them, or FP8 records (fp8_record.h) whose values the loader converts to bf16.
template <typename T>
struct GatheredRows {};
struct GatheredRecords {};

// The sparse decode of query type T over a cache of format Cache (GatheredRows<T>, or
// GatheredRecords for bf16), where params.indices_ptr lists every sequence's slots.
template <typename T, typename Cache>
void run_mla_decode_sparse(FwdMlaParams& params, platform::Stream stream);

}  // namespace vexel
