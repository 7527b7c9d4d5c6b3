// The tile scheduler: its parameter record and launcher.
#pragma once

#include "platform/runtime.h"

namespace vexel {

struct MlaMetadataParams {
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int block_size_n;
  int fixed_overhead_num_blocks;
  int num_partitions;
  // The device's DeviceCheckRecord, mapped host memory, so that the host's error names a
  // violation; null: a violation is printed only.
  void* device_check_ptr;
};

// int32 fields per metadata row: begin_idx, begin_seqlen, end_idx, end_seqlen,
// begin_n_split_idx, and three reserved.
inline constexpr int kTileSchedulerMetaDataSize = 8;
// The scheduler's shared arrays hold this many entries; num_splits needs batch_size + 1. Named as
// the launcher's assertion text gives it.
inline constexpr int MaxBatchSize = 4096;
// Cost of a piece beyond its blocks, charged once per piece: the per-piece work of loading
// the query tile and writing the results, in units of one cache block.
inline constexpr int kFixedOverheadNumBlocks = 5;

// Launches the scheduler kernel on `stream`; throws vexel::LaunchError on a violated limit or a
// runtime error.
void get_mla_metadata_func(MlaMetadataParams& params, platform::Stream stream);

}  // namespace vexel
