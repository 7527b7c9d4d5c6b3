// The record the attention operator fills once per call and passes by value as the only
// parameter of the decode and combine kernels. Sizes describe the problem after the query
// heads that share a cache head have been folded into query rows; strides count elements.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vexel {

struct FwdMlaParams {
  int batch_size;
  int seqlen_q;         // query rows per sequence after regrouping
  int d_v;              // value and output head size; length of one out_accum row
  int num_heads;        // heads after regrouping, one per cache head
  int head_ratio;       // kernel heads per cache head
  int head_group_size;  // caller's query heads per cache head

  bool is_causal;

  float softmax_scale;
  float softmax_scale_log2;

  void* seqlens_k_ptr;    // int32 [batch_size]
  void* q_ptr;            // T [batch_size, seqlen_q, num_heads, 576]
  void* k_ptr;            // T, paged cache rows of 576 channels; values are the first d_v
  void* v_ptr;            // T, must equal k_ptr
  void* o_ptr;            // T [batch_size, seqlen_q, num_heads, d_v]
  void* softmax_lse_ptr;  // float32 [batch_size, num_heads, seqlen_q]
  // float32 [1], the scale of an FP8 cache: a value is its code times the scale. Null for a
  // 16-bit cache.
  void* kv_scale_ptr;

  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t o_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;
  int64_t o_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t o_head_stride;

  // The sparse decode, where every sequence is one query token with a list of its own cache
  // slots (page * 64 + row, -1 for no entry), of seqlen_k entries; null for the paged decode.
  void* indices_ptr;  // int32, one row of slots per sequence
  int64_t indices_batch_stride;
  int64_t num_slots;  // pages * 64: every slot is below it

  void* block_table_ptr;  // int32, one row of page-block indices per sequence
  int64_t block_table_batch_stride;
  int page_block_size;

  void* tile_scheduler_metadata_ptr;  // int32 [num_partitions, kTileSchedulerMetaDataSize]
  int num_partitions;

  void* num_splits_ptr;         // int32 [batch_size + 1], prefix sums of split counts
  void* softmax_lse_accum_ptr;  // float32 [split slots, num_heads, seqlen_q]
  void* out_accum_ptr;          // float32 [split slots, num_heads, seqlen_q, d_v]

  // Bounds of the caller's data, for the kernels' device-side checks.
  int num_blocks;              // pages in the cache; every page index is below it
  int max_num_blocks_per_seq;  // block table columns; every length fits in them
  int num_split_slots;         // slots of the two accumulators
  void* device_check_ptr;      // DeviceCheckRecord of the device, mapped host memory
};

// Launches copy the record's bytes into the kernel parameter space.
static_assert(std::is_aggregate_v<FwdMlaParams> && std::is_trivially_copyable_v<FwdMlaParams>);

}  // namespace vexel
