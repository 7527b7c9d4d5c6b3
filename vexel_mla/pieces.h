// The partition's pieces: how a scheduler row maps onto sequences and their cache blocks, for
// the decode kernel and its device checks alike.
#pragma once

#include <vector_types.h>

#include <algorithm>

#include "platform/build.h"
#include "vexel_mla/params.h"

namespace vexel::decode_detail {

// Fields of a scheduler row: begin_idx, begin_seqlen, end_idx, end_seqlen as one int4, then
// begin_n_split_idx.
inline constexpr int kBeginSplitField = 4;

// Blocks of `tokens` cache rows, without the wrap of (tokens + 63) / 64 near 2^31; not positive
// for a count that is not.
template <int kBlockN>
VEXEL_DEVICE int blocks_of(int tokens) {
  return tokens / kBlockN + (tokens % kBlockN > 0);
}

// Where the schedule goes on after a metadata row: at the row's end block of the same sequence
// when the row cuts it, else at the next sequence. After the batch's last sequence that is the
// empty end (begin_idx == batch_size); a row ending outside the batch names no start.
struct RowStart {
  int idx;
  int block;
  int n_split_idx;
};

template <int kBlockN>
VEXEL_DEVICE RowStart row_handover(const FwdMlaParams& params, const int* row) {
  const int4 range = *reinterpret_cast<const int4*>(row);
  if (range.x >= params.batch_size) return {params.batch_size, 0, 0};
  if (range.z < 0 || range.z >= params.batch_size) return {-1, 0, 0};
  const int end_block = blocks_of<kBlockN>(range.w);
  if (end_block >= blocks_of<kBlockN>(static_cast<const int*>(params.seqlens_k_ptr)[range.z])) {
    return {range.z + 1, 0, 0};
  }
  return {range.z, end_block, (range.x == range.z ? row[kBeginSplitField] : 0) + 1};
}

// One sequence piece of the partition: blocks [block_begin, block_end) of sequence b.
struct Piece {
  int b;
  int seqlen_k;
  int block_begin;
  int block_end;
  bool is_unsplit;
  int split_ordinal;
};

// Piece of sequence b in the partition whose metadata row is `range` (begin_idx, begin_seqlen,
// end_idx, end_seqlen) with `begin_n_split_idx`. A length that shrank since the schedule was
// made ends its last piece early.
template <int kBlockN>
VEXEL_DEVICE Piece piece_of(const FwdMlaParams& params, int4 range, int begin_n_split_idx, int b) {
  Piece piece;
  piece.b = b;
  piece.seqlen_k = static_cast<const int*>(params.seqlens_k_ptr)[b];
  const int seq_blocks = blocks_of<kBlockN>(piece.seqlen_k);
  piece.block_begin = b == range.x ? range.y / kBlockN : 0;
  const int end_token = b == range.z ? range.w : piece.seqlen_k;
  piece.block_end = std::min(blocks_of<kBlockN>(end_token), seq_blocks);
  piece.is_unsplit = piece.block_begin == 0 && piece.block_end == seq_blocks;
  piece.split_ordinal = b == range.x ? begin_n_split_idx : 0;
  return piece;
}
}  // namespace vexel::decode_detail
