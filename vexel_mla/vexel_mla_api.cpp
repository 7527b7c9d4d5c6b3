// Host operators: argument checks, outputs, parameter records and the launches. Nothing
// here waits for the device.
#include <torch/all.h>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/device_context.h"
#include "torch-ext/torch_binding.h"
#include "vexel_mla/vexel_fwd_mla.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"

namespace {

#if defined(VEXEL_EMULATED)
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;  // the emulated device's memory
#else
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;
#endif

bool on_device(const at::Tensor& t) { return t.device().type() == kDeviceType; }

// Row counts whose tile count is computed in 32 bits without overflow.
constexpr int64_t kMaxRowsPerHead = std::numeric_limits<int32_t>::max() - (vexel::MlaBlockM - 1);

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
  const int num_row_tiles = (static_cast<int>(num_heads_per_head_k) + vexel::MlaBlockM - 1) / vexel::MlaBlockM;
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
  params.block_size_n = vexel::MlaBlockN;
  params.fixed_overhead_num_blocks = FixedOverheadNumBlocks;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

constexpr double kLog2e = 1.4426950408889634;

constexpr char kQShapeMessage[] = "q must have shape (batch_size, seqlen_q, num_heads, head_size)";

// Compares the dimension count and every size.
void check_shape(const at::Tensor& t, torch::IntArrayRef sizes, const char* message) {
  TORCH_CHECK(t.sizes() == sizes, message);
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const at::Tensor& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  const vexel::platform::DeviceProperties props = vexel::platform::device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  const auto q_dtype = q.dtype();
  TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");

  TORCH_CHECK(on_device(q), "q must be on CUDA");
  TORCH_CHECK(on_device(kcache), "kcache must be on CUDA");
  TORCH_CHECK(on_device(vcache_), "vcache must be on CUDA");

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache_.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  TORCH_CHECK(on_device(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  // The first four sizes of q are read next.
  TORCH_CHECK(q.dim() >= 4, kQShapeMessage);
  const int batch_size = static_cast<int>(q.size(0));
  const int num_q_tokens = static_cast<int>(q.size(1));
  const int num_q_heads = static_cast<int>(q.size(2));
  const int head_size = static_cast<int>(q.size(3));
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  // Guards the division below; a cache without heads holds nothing to attend to.
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one head, got ", num_heads_k);
  TORCH_CHECK(num_q_heads % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");
  const int head_group_size = num_q_heads / num_heads_k;

  const bool is_causal = num_q_tokens == 1 ? false : is_causal_;

  // All query heads that share a cache head become consecutive rows of one kernel head,
  // token-major: row t * G + g of head h is token t of caller head h * G + g.
  TORCH_CHECK(q.dim() == 4, kQShapeMessage);
  q = q.view({batch_size, num_q_tokens, num_heads_k, head_group_size, head_size})
          .transpose(2, 3)
          .reshape({batch_size, num_q_tokens * head_group_size, num_heads_k, head_size});
  const int seqlen_q = num_q_tokens * head_group_size;
  const int num_heads = num_heads_k;

  check_shape(q, {batch_size, seqlen_q, num_heads, head_size}, kQShapeMessage);
  check_shape(kcache, {num_blocks, page_block_size, num_heads_k, head_size},
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  check_shape(vcache_, {num_blocks, page_block_size, num_heads_k, head_size_v},
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  check_shape(block_table, {batch_size, max_num_blocks_per_seq},
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(on_device(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  check_shape(seqlens_k, {batch_size}, "seqlens_k must have shape (batch_size)");

  const vexel::platform::DeviceGuard guard(q.get_device());

  const auto opts = q.options();
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Vexel_fwd_mla_params params{};
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads = num_heads;
  params.head_ratio = 1;
  params.head_group_size = head_group_size;
  params.is_causal = is_causal;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.seqlens_k_ptr = seqlens_k.data_ptr();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache_.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(on_device(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr();
  params.num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(on_device(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  params.num_splits_ptr = num_splits.data_ptr();

  // One split slot per sequence and one more per partition: a partition cuts at most one.
  const int num_slots = batch_size + params.num_partitions;
  at::Tensor softmax_lse_accum = at::empty({num_slots, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor out_accum = at::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.out_accum_ptr = out_accum.data_ptr();
  params.num_blocks = num_blocks;
  params.max_num_blocks_per_seq = max_num_blocks_per_seq;
  params.num_split_slots = num_slots;

  const auto stream = vexel::platform::current_stream(q.get_device());

  static_assert(vexel::HeadDim == 576, "the check below spells the compiled head size");
  TORCH_CHECK(head_size == 576);
  if (q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vexel::HeadDim>(params, stream);
  } else if (q_dtype == torch::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, vexel::HeadDim>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  out = out.view({batch_size, num_q_tokens, head_group_size, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, num_q_tokens, num_q_heads, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, num_q_tokens, head_group_size})
                    .transpose(2, 3)
                    .reshape({batch_size, num_q_heads, num_q_tokens});
  return {out, softmax_lse};
}
