// The host functions behind the two registered operators.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);
