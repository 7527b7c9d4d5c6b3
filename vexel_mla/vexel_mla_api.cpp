// Host operators: argument checks, outputs, parameter records and the launches. Nothing
// here waits for the device.
#include <torch/all.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/device_context.h"
#include "torch-ext/torch_binding.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"

namespace {

#if defined(VEXEL_EMULATED)
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;  // the emulated device's memory
#else
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;
#endif

bool on_device(const at::Tensor& t) { return t.device().type() == kDeviceType; }

// Scheduling constants: the decode kernel's KV block and query row tile, and the fixed cost
// of a piece in blocks.
constexpr int kBlockSizeN = 64;
constexpr int kRowsPerTile = 64;
constexpr int kFixedOverheadNumBlocks = 5;
// Row counts whose tile count is computed in 32 bits without overflow.
constexpr int64_t kMaxRowsPerHead = std::numeric_limits<int32_t>::max() - (kRowsPerTile - 1);

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(on_device(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxRowsPerHead,
              "num_heads_per_head_k must be between 1 and ", kMaxRowsPerHead, ", got ",
              num_heads_per_head_k);
  const int64_t num_sequences = seqlens_k.size(0);
  TORCH_CHECK(num_sequences >= 1, "seqlens_k must hold at least one sequence");
  TORCH_CHECK(num_sequences < MaxBatchSize, "get_mla_metadata takes at most ", MaxBatchSize - 1,
              " sequences, got ", num_sequences);
  const int batch_size = static_cast<int>(num_sequences);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int sm_count = vexel::platform::device_properties().multiprocessor_count;
  const int num_row_tiles = (static_cast<int>(num_heads_per_head_k) + kRowsPerTile - 1) / kRowsPerTile;
  const int num_partitions =
      static_cast<int>(static_cast<int64_t>(sm_count) / num_heads_k / num_row_tiles);
  TORCH_CHECK(num_partitions >= 1, "get_mla_metadata: ", num_heads_k, " KV heads with ",
              num_row_tiles, " query row tiles each need more than the device's ", sm_count,
              " multiprocessors");

  at::Tensor tile_scheduler_metadata = at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  const vexel::platform::DeviceGuard guard(seqlens_k.get_device());
  const auto stream = vexel::platform::current_stream(seqlens_k.get_device());

  Mla_metadata_params params{};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.block_size_n = kBlockSizeN;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
