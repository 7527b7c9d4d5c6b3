// A decode problem for the attention kernels launched through vexel::run_mha_fwd_splitkv_mla: paged
// cache in shuffled pages behind a strided block table, the scheduler's real partition, the
// record, and two references -- float64, and the plain computation in the 16-bit type whose
// error sets the tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "platform/runtime.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/device_check_record.h"
#include "vexel_mla/metadata.h"
#include "vexel_mla/params.h"

namespace decode_test {

inline constexpr int kHeadDim = vexel::kMlaHeadDim;
inline constexpr int kHeadDimV = vexel::kMlaHeadDimV;
inline constexpr int kPageSize = vexel::kMlaBlockN;
inline constexpr int kFixedOverheadBlocks = vexel::kFixedOverheadNumBlocks;
inline constexpr int kBlockTablePadding = 3;  // unused entries after every row of the table
// A page index far outside the cache: reading a cache row through it faults.
inline constexpr int kPoisonPage = 1 << 24;
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kLseSentinel = -777.0f;
// Extra elements behind every output buffer, to catch writes past its end.
inline constexpr std::size_t kTail = 64 * kHeadDimV;

struct Shape {
  std::vector<int> seqlens_k;
  int num_q_tokens = 1;
  int head_group_size = 1;  // the caller's query heads per cache head
  int num_heads_k = 1;
  bool causal = false;
  int num_partitions = 1;
  unsigned seed = 1;
};

template <class T>
struct Problem {
  Shape shape;
  int batch = 0, seqlen_q = 0, num_heads = 0, max_blocks = 0, num_pages = 0;
  float softmax_scale = 0.0f;
  std::vector<T> q, kcache, out;
  std::vector<int> seqlens, block_table, metadata, num_splits;
  std::vector<float> lse, lse_accum, out_accum;
  std::int64_t block_table_stride = 0;
  vexel::DeviceCheckRecord check_record{};

  // Regrouped query (batch, seqlen_q, num_heads, 576), dense.
  std::int64_t q_index(int b, int r, int h) const {
    return ((std::int64_t{b} * seqlen_q + r) * num_heads + h) * kHeadDim;
  }
  // Cache (num_pages, 64, num_heads_k, 576), dense.
  std::int64_t k_index(int page, int token, int h) const {
    return ((std::int64_t{page} * kPageSize + token) * num_heads + h) * kHeadDim;
  }
  std::int64_t o_index(int b, int r, int h) const {
    return ((std::int64_t{b} * seqlen_q + r) * num_heads + h) * kHeadDimV;
  }
  std::int64_t lse_index(int b, int h, int r) const {
    return (std::int64_t{b} * num_heads + h) * seqlen_q + r;
  }
  int page_of(int b, int token) const {
    return block_table[b * block_table_stride + token / kPageSize];
  }
  // Cache tokens visible to regrouped row r of sequence b.
  int visible(int b, int r) const {
    const int n = seqlens[b];
    if (!shape.causal) return n;
    return std::max(0, n - shape.num_q_tokens + r / shape.head_group_size + 1);
  }
};

template <class T>
T random_element(std::mt19937& rng, float range) {
  return T(std::uniform_real_distribution<float>(-range, range)(rng));
}

// Inputs, the block table over shuffled pages, and the scheduler's rows for them.
template <class T>
Problem<T> make_problem(const Shape& shape) {
  Problem<T> p;
  p.shape = shape;
  p.batch = static_cast<int>(shape.seqlens_k.size());
  p.seqlen_q = shape.num_q_tokens * shape.head_group_size;
  p.num_heads = shape.num_heads_k;
  p.seqlens = shape.seqlens_k;
  p.softmax_scale = static_cast<float>(1.0 / std::sqrt(double{kHeadDim}));
  std::mt19937 rng(shape.seed);

  for (int n : p.seqlens) p.max_blocks = std::max(p.max_blocks, (n + kPageSize - 1) / kPageSize);
  p.block_table_stride = p.max_blocks + kBlockTablePadding;
  std::vector<int> pages;
  for (int b = 0; b < p.batch; ++b) p.num_pages += (p.seqlens[b] + kPageSize - 1) / kPageSize;
  pages.resize(p.num_pages);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), rng);
  p.block_table.assign(p.batch * p.block_table_stride, kPoisonPage);
  int next = 0;
  for (int b = 0; b < p.batch; ++b) {
    for (int j = 0; j < (p.seqlens[b] + kPageSize - 1) / kPageSize; ++j) {
      p.block_table[b * p.block_table_stride + j] = pages[next++];
    }
  }

  p.q.resize(static_cast<std::size_t>(p.batch) * p.seqlen_q * p.num_heads * kHeadDim);
  for (T& x : p.q) x = random_element<T>(rng, 2.0f);
  p.kcache.resize(static_cast<std::size_t>(std::max(p.num_pages, 1)) * kPageSize * p.num_heads *
                  kHeadDim);
  for (T& x : p.kcache) x = random_element<T>(rng, 1.0f);

  const std::size_t rows = static_cast<std::size_t>(p.batch) * p.seqlen_q * p.num_heads;
  p.out.assign(rows * kHeadDimV + kTail, T::bitcast(0x5a5a));
  p.lse.assign(rows + kTail, kLseSentinel);
  const std::size_t slot_rows =
      static_cast<std::size_t>(p.batch + shape.num_partitions) * p.num_heads * p.seqlen_q;
  // Unwritten split rows would turn the merged output into NaN.
  p.lse_accum.assign(slot_rows + kTail, std::numeric_limits<float>::quiet_NaN());
  p.out_accum.assign(slot_rows * kHeadDimV + kTail, std::numeric_limits<float>::quiet_NaN());

  p.metadata.assign(static_cast<std::size_t>(std::max(shape.num_partitions, 1)) *
                        vexel::kTileSchedulerMetaDataSize,
                    -1);
  p.num_splits.assign(p.batch + 1, -1);
  vexel::MlaMetadataParams mp{};
  mp.seqlens_k_ptr = p.seqlens.data();
  mp.tile_scheduler_metadata_ptr = p.metadata.data();
  mp.num_splits_ptr = p.num_splits.data();
  mp.batch_size = p.batch;
  mp.block_size_n = kPageSize;
  mp.fixed_overhead_num_blocks = kFixedOverheadBlocks;
  mp.num_partitions = shape.num_partitions;
  if (shape.num_partitions > 0) {
    vexel::get_mla_metadata_func(mp, vexel::platform::Stream{});
    vexel::platform::synchronize();
  }
  return p;
}

// The record as the attention operator fills it.
template <class T>
vexel::FwdMlaParams make_params(Problem<T>& p) {
  vexel::FwdMlaParams params{};
  params.batch_size = p.batch;
  params.seqlen_q = p.seqlen_q;
  params.d_v = kHeadDimV;
  params.num_heads = p.num_heads;
  params.head_ratio = 1;
  params.head_group_size = p.shape.head_group_size;
  params.is_causal = p.shape.causal && p.shape.num_q_tokens > 1;
  params.softmax_scale = p.softmax_scale;
  params.softmax_scale_log2 = static_cast<float>(double{p.softmax_scale} * 1.4426950408889634);
  params.seqlens_k_ptr = p.seqlens.data();
  params.q_ptr = p.q.data();
  params.k_ptr = p.kcache.data();
  params.v_ptr = p.kcache.data();
  params.o_ptr = p.out.data();
  params.softmax_lse_ptr = p.lse.data();
  params.q_head_stride = kHeadDim;
  params.q_row_stride = std::int64_t{p.num_heads} * kHeadDim;
  params.q_batch_stride = p.seqlen_q * params.q_row_stride;
  params.k_head_stride = kHeadDim;
  params.k_row_stride = std::int64_t{p.num_heads} * kHeadDim;
  params.k_batch_stride = kPageSize * params.k_row_stride;
  params.o_head_stride = kHeadDimV;
  params.o_row_stride = std::int64_t{p.num_heads} * kHeadDimV;
  params.o_batch_stride = p.seqlen_q * params.o_row_stride;
  params.block_table_ptr = p.block_table.data();
  params.block_table_batch_stride = p.block_table_stride;
  params.page_block_size = kPageSize;
  params.tile_scheduler_metadata_ptr = p.metadata.data();
  params.num_partitions = p.shape.num_partitions;
  params.num_splits_ptr = p.num_splits.data();
  params.softmax_lse_accum_ptr = p.lse_accum.data();
  params.out_accum_ptr = p.out_accum.data();
  params.num_blocks = std::max(p.num_pages, 1);
  params.max_num_blocks_per_seq = p.block_table_stride;
  params.num_split_slots = p.batch + p.shape.num_partitions;
  params.device_check_ptr = &p.check_record;
  return params;
}

// One row's attention: output columns and the natural-log log-sum-exp (+inf for no keys).
struct RowResult {
  std::vector<double> out;
  double lse;
};

template <class T>
double round_to(double x) {
  return float(T(static_cast<float>(x)));
}

// kPlain false: float64 throughout. kPlain true: the plain computation in T -- scores rounded
// to T, then scaled and rounded; softmax in float rounded to T; the value product accumulated
// in float and rounded to T.
template <class T, bool kPlain>
RowResult attend(const Problem<T>& p, int b, int r, int h) {
  const int n = p.visible(b, r);
  RowResult res{std::vector<double>(kHeadDimV, 0.0), kInf};
  if (n == 0) return res;
  const T* q = &p.q[p.q_index(b, r, h)];
  std::vector<double> s(n);
  for (int i = 0; i < n; ++i) {
    const T* k = &p.kcache[p.k_index(p.page_of(b, i), i % kPageSize, h)];
    if constexpr (kPlain) {
      float dot = 0.0f;
      for (int c = 0; c < kHeadDim; ++c) dot += float(q[c]) * float(k[c]);
      s[i] = round_to<T>(round_to<T>(dot) * p.softmax_scale);
    } else {
      double dot = 0.0;
      for (int c = 0; c < kHeadDim; ++c) dot += double{float(q[c])} * double{float(k[c])};
      s[i] = dot * double{p.softmax_scale};
    }
  }
  const double m = *std::max_element(s.begin(), s.end());
  double sum = 0.0;
  for (double x : s)
    sum += kPlain ? static_cast<float>(std::exp(static_cast<float>(x - m))) : std::exp(x - m);
  res.lse = m + std::log(sum);
  std::vector<float> acc(kHeadDimV, 0.0f);
  for (int i = 0; i < n; ++i) {
    const T* v = &p.kcache[p.k_index(p.page_of(b, i), i % kPageSize, h)];
    if constexpr (kPlain) {
      const float w = static_cast<float>(
          round_to<T>(std::exp(static_cast<float>(s[i] - m)) / static_cast<float>(sum)));
      for (int c = 0; c < kHeadDimV; ++c) acc[c] += w * float(v[c]);
    } else {
      const double w = std::exp(s[i] - m) / sum;
      for (int c = 0; c < kHeadDimV; ++c) res.out[c] += w * double{float(v[c])};
    }
  }
  if constexpr (kPlain) {
    for (int c = 0; c < kHeadDimV; ++c) res.out[c] = round_to<T>(acc[c]);
  }
  return res;
}

}  // namespace decode_test
