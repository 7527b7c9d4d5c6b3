// The host functions behind the two registered operators.
#pragma once

#include <torch/all.h>

#include <vector>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);
