// The host functions behind the registered operators, and their shape-only (Meta)
// implementations, which run the same argument checks.
#pragma once

#include <ATen/core/stack.h>
#include <torch/all.h>

#include <optional>
#include <string>
#include <vector>

namespace vexel {

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

// The decode over an FP8 cache: float8_e4m3fn codes whose values are the codes times the one
// float32 element of kv_scale; the values are the cache's first head_size_v channels.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache,
                                                int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table, double softmax_scale,
                                                bool is_causal_,
                                                const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits,
                                                const at::Tensor& kv_scale);

std::vector<at::Tensor> get_mla_metadata_meta(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                              int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla_meta(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8_meta(
    const at::Tensor& q, const at::Tensor& kcache, int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& kv_scale);

// The public API's entry points: the same operators over its arguments, whose names their
// error texts give; without a partition, the decode makes one for the call. The values are the
// cache's first 512 channels; kv_scale marks an FP8 cache.
std::vector<at::Tensor> mla_metadata(const at::Tensor& cache_seqlens, int64_t num_heads_per_head_k,
                                     int64_t num_heads_k);
std::vector<at::Tensor> mla_metadata_meta(const at::Tensor& cache_seqlens,
                                          int64_t num_heads_per_head_k, int64_t num_heads_k);
std::vector<at::Tensor> mla_decode(const at::Tensor& q, const at::Tensor& kv_cache,
                                   const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                                   const std::optional<at::Tensor>& tile_scheduler_metadata,
                                   const std::optional<at::Tensor>& num_splits,
                                   double softmax_scale, bool causal,
                                   const std::optional<at::Tensor>& kv_scale);
std::vector<at::Tensor> mla_decode_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                                        const at::Tensor& block_table,
                                        const at::Tensor& cache_seqlens,
                                        const std::optional<at::Tensor>& tile_scheduler_metadata,
                                        const std::optional<at::Tensor>& num_splits,
                                        double softmax_scale, bool causal,
                                        const std::optional<at::Tensor>& kv_scale);
// With the outputs written into the caller's out (and softmax_lse, if given).
void mla_decode_into(const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& block_table,
                     const at::Tensor& cache_seqlens,
                     const std::optional<at::Tensor>& tile_scheduler_metadata,
                     const std::optional<at::Tensor>& num_splits, double softmax_scale, bool causal,
                     const std::optional<at::Tensor>& kv_scale, at::Tensor& out,
                     const std::optional<at::Tensor>& softmax_lse,
                     const std::optional<at::Tensor>& workspace);
void mla_decode_into_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                          const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                          const std::optional<at::Tensor>& tile_scheduler_metadata,
                          const std::optional<at::Tensor>& num_splits, double softmax_scale,
                          bool causal, const std::optional<at::Tensor>& kv_scale, at::Tensor& out,
                          const std::optional<at::Tensor>& softmax_lse,
                          const std::optional<at::Tensor>& workspace);

// Scatters new_latent's rows into kv_cache, at slot_mapping's page * 64 + offset; with rope,
// new_latent holds the rows' latent part and rope their rotary part. The Meta form runs the
// checks only.
void write_kv_cache(at::Tensor& kv_cache, const at::Tensor& new_latent,
                    const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                    const std::optional<at::Tensor>& rope);
void write_kv_cache_meta(at::Tensor& kv_cache, const at::Tensor& new_latent,
                         const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                         const std::optional<at::Tensor>& rope);

// What the package reads of the build. synchronize waits for the current device and raises the
// error of a kernel that failed, with the violated device check when one was the cause.
void synchronize();
// Compute capability (major, minor) and multiprocessors of the current device, for tools that
// explain a schedule.
std::vector<at::Tensor> mla_decode_sparse(const at::Tensor& q, const at::Tensor& kv_cache,
                                          const at::Tensor& indices,
                                          const std::optional<at::Tensor>& tile_scheduler_metadata,
                                          const std::optional<at::Tensor>& num_splits,
                                          double softmax_scale);
std::vector<at::Tensor> mla_decode_sparse_meta(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& indices,
    const std::optional<at::Tensor>& tile_scheduler_metadata,
    const std::optional<at::Tensor>& num_splits, double softmax_scale);
void mla_decode_sparse_into(const at::Tensor& q, const at::Tensor& kv_cache,
                            const at::Tensor& indices,
                            const std::optional<at::Tensor>& tile_scheduler_metadata,
                            const std::optional<at::Tensor>& num_splits, double softmax_scale,
                            at::Tensor& out, const std::optional<at::Tensor>& softmax_lse,
                            const std::optional<at::Tensor>& workspace);
void mla_decode_sparse_into_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                                 const at::Tensor& indices,
                                 const std::optional<at::Tensor>& tile_scheduler_metadata,
                                 const std::optional<at::Tensor>& num_splits, double softmax_scale,
                                 at::Tensor& out, const std::optional<at::Tensor>& softmax_lse,
                                 const std::optional<at::Tensor>& workspace);
std::vector<int64_t> device_properties();
// The compiled configuration, one "name value" line per constant.
int64_t decode_workspace_size(int64_t sequences, int64_t heads_k, int64_t rows, int64_t partitions);
std::string configuration();
// The shared object this build was loaded from.
std::string library_file();

#if defined(VEXEL_EMULATED)
// The blocks of the emulated device's running grids, finished and in all, for a host that shows
// a long launch's progress.
std::vector<int64_t> emulator_progress();
// The emulated build's kernel for tensors of a GPU: raises that the GPU is not supported.
void refuse_gpu_tensors(const c10::OperatorHandle& op, torch::jit::Stack* stack);
#endif

}  // namespace vexel
