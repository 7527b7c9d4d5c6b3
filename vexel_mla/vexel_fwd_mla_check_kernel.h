// Check kernel: the caller data only the device reads, validated before the decode kernel runs.
#pragma once

#include <vector_types.h>

#include <algorithm>

#include "platform/build.h"
#include "platform/device.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"
#include "vexel_mla/vexel_fwd_mla_params.h"
#include "vexel_mla/vexel_fwd_mla_pieces.h"

namespace vexel {

// Threads of the check kernel: one warp per partition.
inline constexpr int kCheckThreads = platform::kWarpSize;

// Checks, before the decode kernel runs, the caller data that only the device reads: the
// partition's metadata row against the batch and the previous row, the lengths of its sequences
// against the page table, their split slots against num_splits and the accumulators, and every
// page index its pieces load. A violation is reported once per partition and traps, so the
// decode kernel, next on the stream, never starts. The reports live here and not in the decode
// kernel: a call there makes the compiler serialize its warpgroup MMAs.
template <int kBlockN>
VEXEL_GLOBAL void vexel_fwd_splitkv_mla_check_kernel(const Vexel_fwd_mla_params params) {
  using namespace vexel::platform;
  using namespace vexel::decode_detail;
  constexpr unsigned kFullWarp = platform::kFullWarpMask;
  constexpr int kNoBlock = 0x7fffffff;
  const int lane = static_cast<int>(thread_idx().x);
  const int partition = static_cast<int>(block_idx().x);
  const int* metadata = static_cast<const int*>(params.tile_scheduler_metadata_ptr) +
                        partition * TileSchedulerMetaDataSize;
  const int4 range = *reinterpret_cast<const int4*>(metadata);
  const int begin_idx = range.x, begin_seqlen = range.y, end_idx = range.z;
  const int begin_n_split_idx = metadata[kBeginSplitField];
  // Every lane sees the same row; lane 0 reports.
  const bool reporter = lane == 0;
  VEXEL_DEVICE_CHECK(begin_idx >= 0 && begin_idx <= params.batch_size, reporter,
                     sync_warp(kFullWarp), "metadata row begins outside the batch", "partition",
                     partition, begin_idx);
  // A row that begins at the batch's end is an empty partition.
  const bool is_empty = begin_idx == params.batch_size;
  if (!is_empty) {
    VEXEL_DEVICE_CHECK(
        end_idx >= begin_idx && end_idx < params.batch_size, reporter, sync_warp(kFullWarp),
        "metadata row ends before its begin or outside the batch", "partition", partition, end_idx);
    VEXEL_DEVICE_CHECK(begin_seqlen >= 0, reporter, sync_warp(kFullWarp),
                       "metadata row begins at a negative token", "partition", partition,
                       begin_seqlen);
  }
  // Each row starts where the previous one hands over and the last one ends the batch, so the
  // pieces cover every sequence's current blocks once, with split ordinals counting from 0.
  const RowStart expected =
      partition == 0 ? RowStart{0, 0, 0}
                     : row_handover<kBlockN>(params, metadata - TileSchedulerMetaDataSize);
  VEXEL_DEVICE_CHECK(
      begin_idx == expected.idx && (is_empty || (begin_seqlen / kBlockN == expected.block &&
                                                 begin_n_split_idx == expected.n_split_idx)),
      reporter, sync_warp(kFullWarp), "metadata row does not continue the previous one",
      "partition", partition, begin_idx);
  if (partition == params.num_partitions - 1) {
    VEXEL_DEVICE_CHECK(row_handover<kBlockN>(params, metadata).idx == params.batch_size, reporter,
                       sync_warp(kFullWarp), "metadata does not cover the batch's lengths",
                       "partition", partition, end_idx);
  }
  if (is_empty) return;

  const int* num_splits = static_cast<const int*>(params.num_splits_ptr);
  for (int b = begin_idx; b <= end_idx; ++b) {
    const Piece piece = piece_of<kBlockN>(params, range, begin_n_split_idx, b);
    const int seq_blocks = blocks_of<kBlockN>(piece.seqlen_k);
    VEXEL_DEVICE_CHECK(piece.seqlen_k >= 0 && seq_blocks <= params.max_num_blocks_per_seq, reporter,
                       sync_warp(kFullWarp), "length outside the page table", "sequence", b,
                       piece.seqlen_k);
    const int split_begin = num_splits[b];
    const int split_end = num_splits[b + 1];
    VEXEL_DEVICE_CHECK(
        0 <= split_begin && split_begin <= split_end && split_end <= params.num_split_slots &&
            0 <= piece.split_ordinal && piece.split_ordinal < split_end - split_begin,
        reporter, sync_warp(kFullWarp), "split slot outside num_splits or the accumulators",
        "sequence", b, split_begin + piece.split_ordinal);
    VEXEL_DEVICE_CHECK(
        (piece.block_end == seq_blocks) == (piece.split_ordinal == split_end - split_begin - 1),
        reporter, sync_warp(kFullWarp), "num_splits does not match the metadata", "sequence", b,
        split_end - split_begin);

    // The page indices the piece loads, a warp's width at a time; the first bad one is reported.
    const int* block_table =
        static_cast<const int*>(params.block_table_ptr) + b * params.block_table_batch_stride;
    for (int first = piece.block_begin; first < piece.block_end; first += kCheckThreads) {
      const int j = first + lane;
      const bool loaded = j < piece.block_end;
      const int page = loaded ? block_table[j] : 0;
      const bool in_cache = static_cast<unsigned>(page) < static_cast<unsigned>(params.num_blocks);
      int bad = loaded && !in_cache ? j : kNoBlock;
      for (int offset = kCheckThreads / 2; offset >= 1; offset /= 2) {
        bad = std::min(bad, shfl_xor(kFullWarp, bad, offset));
      }
      if (bad != kNoBlock) {
        const int bad_page = shfl(kFullWarp, page, bad - first);
        VEXEL_DEVICE_CHECK(false, reporter, sync_warp(kFullWarp), "page index outside the cache",
                           "sequence", b, bad_page);
      }
    }
  }
}

}  // namespace vexel
