// The host functions behind the two registered operators, and their shape-only (Meta)
// implementations, which run the same argument checks.
#pragma once

#include <ATen/core/stack.h>
#include <torch/all.h>

#include <vector>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

std::vector<at::Tensor> get_mla_metadata_meta(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                              int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla_meta(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

#if defined(VEXEL_EMULATED)
// The emulated build's kernel for tensors of a GPU: raises that the GPU is not supported.
void refuse_gpu_tensors(const c10::OperatorHandle& op, torch::jit::Stack* stack);
#endif
