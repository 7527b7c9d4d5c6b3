// Split-KV decode kernel: one block per (query tile, head, partition), two warpgroups that
// hand each cache block over from the loader to the softmax.
#pragma once

#include <vector_types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <cutlass/cutlass.h>

#include "platform/convert.h"
#include "platform/device.h"
#include "platform/instructions.h"
#include "platform/pipeline.h"
#include "platform/smem_desc.h"
#include "vexel_mla/vexel_fwd_mla_check_kernel.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"
#include "vexel_mla/vexel_fwd_mla_params.h"
#include "vexel_mla/vexel_fwd_mla_pieces.h"
#include "vexel_mla/vexel_fwd_mla_traits.h"

namespace vexel {

namespace decode_detail {

// exp2 over the full single-precision range: ex2.approx flushes subnormal results, so an
// argument below the normal range is halved and the result squared.
template <typename Kernel_traits>
VEXEL_DEVICE float exp2_full(float x) {
  const bool tiny = x < Kernel_traits::kMinNormalExponent;
  const float y = platform::ex2_approx(tiny ? 0.5f * x : x);
  return tiny ? y * y : y;
}

// ln of a positive sum through lg2.approx, which flushes subnormal inputs: those are scaled up
// by 2^24 first.
template <typename Kernel_traits>
VEXEL_DEVICE float log_full(float x) {
  const bool tiny = x < Kernel_traits::kMinNormal;
  const float l2 = platform::lg2_approx(tiny ? x * Kernel_traits::kSubnormalScale : x) -
                   (tiny ? Kernel_traits::kSubnormalScaleLog2 : 0.0f);
  return l2 * Kernel_traits::kLn2;
}

// Shared-window address of the pipeline stage that holds cache block j.
template <typename SharedStorage>
VEXEL_DEVICE std::uint32_t kv_tile_address(SharedStorage& shared, int j) {
  using Pipeline = typename SharedStorage::Traits::Pipeline;
  return platform::shared_address(shared.kv_tiles[Pipeline::stage(j)]);
}

template <typename Kernel_traits>
VEXEL_DEVICE float quad_max(float x) {
  CUTLASS_PRAGMA_UNROLL
  for (int d = Kernel_traits::kThreadsPerRow / 2; d >= 1; d /= 2) {
    x = fmaxf(x, platform::shfl_xor(Kernel_traits::kFullWarpMask, x, d));
  }
  return x;
}

// Blocks to mask from the top of a piece, in the causal variant: at least the two blocks the
// last query token can reach past, and as many more as the earliest query row of the tile
// needs (more than 66 query tokens hide tokens below the second block).
template <typename Kernel_traits>
VEXEL_DEVICE int causal_masking_steps(const Vexel_fwd_mla_params& params, const Piece& piece,
                                      int m_block) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int hidden =
      (params.seqlen_q - 1 - m_block * Kernel_traits::kBlockM) / params.head_group_size;
  const int last_visible = piece.seqlen_k - 1 - hidden;
  const int fully_visible_blocks = std::max(last_visible + 1, 0) / kBlockN;
  return std::max(2, piece.block_end - fully_visible_blocks);
}

// One warpgroup's value product for a cache block: the output rows are rescaled by the
// softmax correction of their row, then output += P * V over the 256 value columns whose
// first sub-tile starts at shared-window address `values`.
template <typename Kernel_traits>
VEXEL_DEVICE void rescale_and_multiply_values(
    float (&acc_o)[Kernel_traits::kOutValues], const float (&row_scale)[Kernel_traits::kFragRows],
    const std::uint32_t (&p)[Kernel_traits::kValueSteps][Kernel_traits::kRegisterA],
    std::uint32_t values) {
  using namespace vexel::platform;
  using Fragment = typename Kernel_traits::OutFragment;
  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < Fragment::kRows; ++h) {
    CUTLASS_PRAGMA_UNROLL
    for (int c = 0; c < Fragment::kCols; ++c) acc_o[Fragment::value(h, c)] *= row_scale[h];
  }
  fence_operand(acc_o);
  warpgroup_fence();
  CUTLASS_PRAGMA_UNROLL
  for (int k = 0; k < Kernel_traits::kValueSteps; ++k) {
    const std::uint64_t desc_v =
        make_sw128_desc(values + Kernel_traits::value_step_offset(k),
                        Kernel_traits::kSubTileStrideBytes, Kernel_traits::kRowGroupBytes);
    mma_64x256x16_rs<typename Kernel_traits::Element, Major::MN>(p[k], desc_v, acc_o,
                                                                 ScaleOut::One);
  }
  warpgroup_commit();
  warpgroup_wait<0>();
  fence_operand(acc_o);
}

// Warpgroup 1: the query tile, the cache blocks (one block ahead of the compute) and the value
// product for output columns 256..511.
template <typename Kernel_traits, typename SharedStorage>
VEXEL_DEVICE void load_and_multiply(const Vexel_fwd_mla_params& params, SharedStorage& shared,
                                    const Piece& piece, int t, int m_block, int head,
                                    float (&acc_o)[Kernel_traits::kOutValues]) {
  using namespace vexel::platform;
  using T = typename Kernel_traits::Element;
  using Pipeline = typename Kernel_traits::Pipeline;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kNumSubTiles = Kernel_traits::kNumSubTiles;
  constexpr int kSubTileBytes = Kernel_traits::kSubTileBytes;
  constexpr int kSubTileCols = Kernel_traits::kSubTileCols;
  constexpr int kChunkElems = Kernel_traits::kChunkElems;

  const int kv_head = head / params.head_ratio;
  const int* block_table =
      static_cast<const int*>(params.block_table_ptr) + piece.b * params.block_table_batch_stride;
  const T* k_head_ptr = static_cast<const T*>(params.k_ptr) + kv_head * params.k_head_stride;
  // The thread's rows t / 8 + 16 g and its chunk t mod 8 of every sub-tile; the row's
  // swizzle is the same for all of them.
  const int load_row = t / Kernel_traits::kChunksPerRow;
  const int load_chunk = t % Kernel_traits::kChunksPerRow;
  const int load_col = load_chunk * kChunkElems;
  const int load_offset = Kernel_traits::tile_byte(load_row, load_col);

  // A page index outside the cache makes every copy below a zero-fill that reads nothing.
  bool page_outside = false;
  // Rows of block j from page `page`; rows at or past `valid_rows` are zero-filled.
  const auto load_block = [&](int j, int page, int valid_rows, bool full) {
    std::uint8_t* tile = shared.kv_tiles[Pipeline::stage(j)];
    const T* page_ptr = k_head_ptr + page * params.k_batch_stride;
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < Kernel_traits::kLoadPasses; ++g) {
      const int row = load_row + g * Kernel_traits::kLoadRowsPerPass;
      const bool valid = !page_outside && (full || row < valid_rows);
      const T* src = page_ptr + row * params.k_row_stride + load_col;
      std::uint8_t* dst =
          tile + load_offset + g * Kernel_traits::kLoadRowsPerPass * Kernel_traits::kRowBytes;
      CUTLASS_PRAGMA_UNROLL
      for (int k = 0; k < kNumSubTiles; ++k) {
        async_copy_16(dst + k * kSubTileBytes, src + k * kSubTileCols, valid);
      }
    }
  };

  int next_page = 0;
  // An empty range (seqlen_k 0) reads no page index and no cache row, and loads no query: the
  // epilogue's staging overlays q_tile, so no copy may still be in flight when it starts.
  if (piece.block_end > piece.block_begin) {
    const int top = piece.block_end - 1;
    const int page = checked_page(params, block_table, piece.b, top, t == 0, page_outside);
    const int q_rows = params.seqlen_q - m_block * Kernel_traits::kBlockM;
    const T* q_tile_ptr = static_cast<const T*>(params.q_ptr) + piece.b * params.q_batch_stride +
                          (m_block * Kernel_traits::kBlockM) * params.q_row_stride +
                          head * params.q_head_stride;
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < Kernel_traits::kLoadPasses; ++g) {
      const int row = load_row + g * Kernel_traits::kLoadRowsPerPass;
      if (row < q_rows) {
        const T* src = q_tile_ptr + row * params.q_row_stride + load_col;
        std::uint8_t* dst = shared.q_tile + load_offset +
                            g * Kernel_traits::kLoadRowsPerPass * Kernel_traits::kRowBytes;
        CUTLASS_PRAGMA_UNROLL
        for (int k = 0; k < kNumSubTiles; ++k) {
          async_copy_16(dst + k * kSubTileBytes, src + k * kSubTileCols, true);
        }
      }
    }
    load_block(top, page, piece.seqlen_k - top * kBlockN, false);
    Pipeline::producer_commit();
    if (top - 1 >= piece.block_begin) {
      next_page = checked_page(params, block_table, piece.b, top - 1, t == 0, page_outside);
    }
  }

  for (int j = piece.block_end - 1; j >= piece.block_begin; --j) {
    Pipeline::producer_acquire();
    if (j > piece.block_begin) {
      load_block(j - 1, next_page, kBlockN, true);
      Pipeline::producer_commit();
      if (j - 2 >= piece.block_begin) {
        next_page = checked_page(params, block_table, piece.b, j - 2, t == 0, page_outside);
      }
    }

    Pipeline::producer_wait_results();
    const float2 row_scale = shared.row_scale_exchange[t];
    std::uint32_t p[Kernel_traits::kValueSteps][Kernel_traits::kRegisterA];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < Kernel_traits::kValueSteps; ++k) {
      CUTLASS_PRAGMA_UNROLL
      for (int w = 0; w < Kernel_traits::kProbWordPairs; ++w) {
        const uint2 words = shared.p_exchange[k][w][t];
        p[k][2 * w] = words.x;
        p[k][2 * w + 1] = words.y;
      }
    }
    rescale_and_multiply_values<Kernel_traits>(
        acc_o, {row_scale.x, row_scale.y}, p,
        kv_tile_address(shared, j) + Kernel_traits::kWarpgroupValueOffset);
  }
}

// Warpgroup 0: scores, mask, online softmax, the hand-over of the probabilities and the
// value product for output columns 0..255.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
VEXEL_DEVICE void softmax_and_multiply(const Vexel_fwd_mla_params& params, SharedStorage& shared,
                                       const Piece& piece, int t, int m_block,
                                       float (&acc_o)[Kernel_traits::kOutValues],
                                       float (&row_max)[Kernel_traits::kFragRows],
                                       float (&row_sum)[Kernel_traits::kFragRows]) {
  using namespace vexel::platform;
  using T = typename Kernel_traits::Element;
  using Pipeline = typename Kernel_traits::Pipeline;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kFragRows = Kernel_traits::kFragRows;
  constexpr int kScoreValues = Kernel_traits::kScoreValues;
  using Fragment = typename Kernel_traits::ScoreFragment;

  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < kFragRows; ++h) {
    row_max[h] = 0.0f;
    row_sum[h] = 0.0f;
  }
  int masking_steps = Is_causal ? causal_masking_steps<Kernel_traits>(params, piece, m_block) : 1;

  const float scale_log2 = params.softmax_scale_log2;
  const std::uint32_t q_addr = shared_address(shared.q_tile);
  // The causal limit of each of the thread's rows, before the block offset.
  int causal_limit[kFragRows] = {};
  if constexpr (Is_causal) {
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      const int row = m_block * Kernel_traits::kBlockM + Fragment::row(t, h);
      causal_limit[h] = piece.seqlen_k - 1 - (params.seqlen_q - 1 - row) / params.head_group_size;
    }
  }

  for (int j = piece.block_end - 1; j >= piece.block_begin; --j) {
    const bool is_first = j == piece.block_end - 1;
    Pipeline::consumer_wait();

    float acc_s[kScoreValues];
    fence_operand(acc_s);
    warpgroup_fence();
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < Kernel_traits::kScoreSteps; ++k) {
      const std::uint32_t offset = Kernel_traits::score_step_offset(k);
      const std::uint64_t desc_q = make_sw128_desc(q_addr + offset, kSw128KMajorLeadingByteOffset,
                                                   Kernel_traits::kRowGroupBytes);
      const std::uint64_t desc_k =
          make_sw128_desc(kv_tile_address(shared, j) + offset, kSw128KMajorLeadingByteOffset,
                          Kernel_traits::kRowGroupBytes);
      mma_64x64x16_ss<T, Major::K, Major::K>(desc_q, desc_k, acc_s,
                                             k == 0 ? ScaleOut::Zero : ScaleOut::One);
    }
    warpgroup_commit();
    warpgroup_wait<0>();
    fence_operand(acc_s);

    const bool masking = masking_steps >= 1;
    if (masking) {
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        CUTLASS_PRAGMA_UNROLL
        for (int c = 0; c < Fragment::kCols; ++c) {
          const int v = Fragment::value(h, c);
          const int col = Fragment::col(t, v);
          const bool masked =
              Is_causal ? col > causal_limit[h] - j * kBlockN : col >= piece.seqlen_k - j * kBlockN;
          if (masked) acc_s[v] = -INFINITY;
        }
      }
    }

    float row_scale[kFragRows];
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      float m = is_first ? -INFINITY : row_max[h];
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) m = fmaxf(m, acc_s[Fragment::value(h, c)]);
      const float m_new = quad_max<Kernel_traits>(m);
      const float scaled_max = m_new == -INFINITY ? 0.0f : m_new * scale_log2;
      // A row masked so far keeps a -inf maximum; 0 stands in for it so that the rescale of
      // its (zero) sum is 0 and not NaN.
      const float m_cur = masking && m_new == -INFINITY ? 0.0f : m_new;
      row_scale[h] = is_first ? 0.0f : exp2_full<Kernel_traits>((row_max[h] - m_cur) * scale_log2);
      float sum = is_first ? 0.0f : row_scale[h] * row_sum[h];
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) {
        float& s = acc_s[Fragment::value(h, c)];
        s = exp2_full<Kernel_traits>(fmaf(s, scale_log2, -scaled_max));
        sum += s;
      }
      row_sum[h] = sum;
      row_max[h] = m_new;
    }

    // Columns 16 k .. 16 k + 15 of the probabilities, packed in register order, are the A
    // operand of value step k.
    std::uint32_t p[Kernel_traits::kValueSteps][Kernel_traits::kRegisterA];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < Kernel_traits::kValueSteps; ++k) {
      CUTLASS_PRAGMA_UNROLL
      for (int r = 0; r < Kernel_traits::kRegisterA; ++r) {
        const int v = k * Kernel_traits::kAValues + 2 * r;
        p[k][r] = pack_pair<T>(acc_s[v], acc_s[v + 1]);
      }
      CUTLASS_PRAGMA_UNROLL
      for (int w = 0; w < Kernel_traits::kProbWordPairs; ++w) {
        shared.p_exchange[k][w][t] = uint2{p[k][2 * w], p[k][2 * w + 1]};
      }
    }
    shared.row_scale_exchange[t] = float2{row_scale[0], row_scale[1]};
    Pipeline::consumer_release();

    rescale_and_multiply_values<Kernel_traits>(acc_o, row_scale, p, kv_tile_address(shared, j));
    --masking_steps;
  }
}

// Normalises the piece's output half of this warpgroup and writes the tile: final rows and
// log-sum-exp for a whole sequence, fp32 split rows into the piece's slot otherwise.
template <typename Kernel_traits, typename SharedStorage>
VEXEL_DEVICE void write_piece(const Vexel_fwd_mla_params& params, SharedStorage& shared,
                              const Piece& piece, int warpgroup, int t, int m_block, int head,
                              float (&acc_o)[Kernel_traits::kOutValues],
                              const float (&row_max)[Kernel_traits::kFragRows],
                              const float (&row_sum)[Kernel_traits::kFragRows]) {
  using namespace vexel::platform;
  using T = typename Kernel_traits::Element;
  constexpr int kFragRows = Kernel_traits::kFragRows;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kSubTileBytes = Kernel_traits::kSubTileBytes;
  constexpr unsigned kMask = Kernel_traits::kFullWarpMask;
  using Fragment = typename Kernel_traits::OutFragment;

  const float default_lse = piece.is_unsplit ? INFINITY : -INFINITY;
  float inv_sum[kFragRows], lse[kFragRows];
  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < kFragRows; ++h) {
    float sum = row_sum[h];
    CUTLASS_PRAGMA_UNROLL
    for (int d = Kernel_traits::kThreadsPerRow / 2; d >= 1; d /= 2) sum += shfl_xor(kMask, sum, d);
    // Only a row without keys sums to 0 (its maximum term is 1); a NaN sum stays NaN.
    const bool valid = sum != 0.0f;
    inv_sum[h] = valid ? 1.0f / sum : 1.0f;
    lse[h] =
        valid ? fmaf(row_max[h], params.softmax_scale, log_full<Kernel_traits>(sum)) : default_lse;
  }
  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < kFragRows; ++h) {
    CUTLASS_PRAGMA_UNROLL
    for (int c = 0; c < Fragment::kCols; ++c) acc_o[Fragment::value(h, c)] *= inv_sum[h];
  }

  const int lane = t % Kernel_traits::kWarpSize;
  const int tile_rows = params.seqlen_q - m_block * kBlockM;
  const int first_row = m_block * kBlockM;
  std::uint8_t* staging = shared.out_staging();
  const int col_base = warpgroup * Kernel_traits::kWarpgroupCols;

  // Log-sum-exp of the thread's rows by the first of the threads that share them.
  const auto write_lse = [&](float* lse_row) {
    if (lane % Kernel_traits::kThreadsPerRow == 0) {
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        const int row = Fragment::row(t, h);
        if (row < tile_rows) lse_row[row] = lse[h];
      }
    }
  };

  if (piece.is_unsplit) {
    sync_threads();
    // Store i writes the 16-byte row at the thread's coordinate i of the store layout, from
    // the four register pairs that the layout lays over it.
    const auto store = typename Kernel_traits::OutStore{}.get_slice(t);
    const auto store_coords = store.partition_D(
        cute::make_identity_tensor(typename Fragment::TileShape{}));  // ((CPY,STORES),1,1) -> (m,n)
    const auto store_values = store.retile_S(
        cute::make_tensor(&acc_o[0], typename Fragment::Registers{}));  // ((CPY,STORES),1,1)
    constexpr int kCpy = Kernel_traits::kStoreValues;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < Kernel_traits::kStores; ++i) {
      const auto coord = store_coords(i * kCpy);
      std::uint8_t* row_address =
          staging + Kernel_traits::tile_byte(cute::get<0>(coord), col_base + cute::get<1>(coord));
      const auto word = [&](int r) {
        return pack_pair<T>(store_values(i * kCpy + 2 * r), store_values(i * kCpy + 2 * r + 1));
      };
      matrix_store_x4(row_address, word(0), word(1), word(2), word(3));
    }
    sync_threads();
    if (warpgroup != 0) return;

    write_lse(static_cast<float*>(params.softmax_lse_ptr) +
              ((piece.b * params.num_heads + head) * params.seqlen_q + first_row));
    T* out = static_cast<T*>(params.o_ptr) + piece.b * params.o_batch_stride +
             first_row * params.o_row_stride + head * params.o_head_stride;
    // The loader's geometry: 8 threads per row, 16 bytes each, 16 rows per pass; the row's
    // swizzle is the same in every pass and sub-tile.
    const int copy_row = t / Kernel_traits::kChunksPerRow;
    const int copy_col = t % Kernel_traits::kChunksPerRow * Kernel_traits::kChunkElems;
    const int copy_offset = Kernel_traits::tile_byte(copy_row, copy_col);
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < Kernel_traits::kLoadPasses; ++g) {
      const int row = copy_row + g * Kernel_traits::kLoadRowsPerPass;
      if (row < tile_rows) {
        T* out_row = out + row * params.o_row_stride + copy_col;
        CUTLASS_PRAGMA_UNROLL
        for (int k = 0; k < Kernel_traits::kOutSubTiles; ++k) {
          *reinterpret_cast<uint4*>(out_row + k * Kernel_traits::kSubTileCols) =
              *reinterpret_cast<const uint4*>(staging + copy_offset + k * kSubTileBytes +
                                              g * Kernel_traits::kLoadRowsPerPass *
                                                  Kernel_traits::kRowBytes);
        }
      }
    }
    return;
  }

  const int slot = static_cast<const int*>(params.num_splits_ptr)[piece.b] + piece.split_ordinal;
  sync_threads();
  // fp32 rows padded by one 16-byte chunk: the fragment writes of a warp's 8 rows fall into
  // different banks, a row stays 16-byte aligned, and every address is the thread's base plus
  // a constant.
  constexpr int kAccumPitch = Kernel_traits::kAccumStagingPitch;
  constexpr int kAccumChunkFloats = Kernel_traits::kAccumChunkFloats;
  const auto accum_offset = [&](int row, int col) {
    return row * kAccumPitch + col * static_cast<int>(sizeof(float));
  };
  CUTLASS_PRAGMA_UNROLL
  for (int c = 0; c < Fragment::kCols; c += 2) {
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      const int v = Fragment::value(h, c);  // and its column neighbour v + 1
      const int row = Fragment::row(t, h);
      const int col = col_base + Fragment::col(t, v);
      *reinterpret_cast<float2*>(staging + accum_offset(row, col)) = float2{acc_o[v], acc_o[v + 1]};
    }
  }
  sync_threads();
  if (warpgroup != 0) return;

  const int slot_row = (slot * params.num_heads + head) * params.seqlen_q + first_row;
  write_lse(static_cast<float*>(params.softmax_lse_accum_ptr) + slot_row);
  float* out_accum = static_cast<float*>(params.out_accum_ptr) + slot_row * params.d_v;
  const int copy_row = t / Kernel_traits::kAccumCopyThreadsPerRow;
  const int copy_col = t % Kernel_traits::kAccumCopyThreadsPerRow * kAccumChunkFloats;
  CUTLASS_PRAGMA_UNROLL
  for (int g = 0; g < Kernel_traits::kAccumCopyPasses; ++g) {
    const int row = copy_row + g * Kernel_traits::kAccumCopyRowsPerPass;
    if (row < tile_rows) {
      float* out_row = out_accum + std::int64_t{row} * params.d_v + copy_col;
      CUTLASS_PRAGMA_UNROLL
      for (int k = 0; k < Kernel_traits::kOutSubTiles; ++k) {
        const int col = copy_col + k * Kernel_traits::kSubTileCols;
        *reinterpret_cast<float4*>(out_row + k * Kernel_traits::kSubTileCols) =
            *reinterpret_cast<const float4*>(staging + accum_offset(row, col));
      }
    }
  }
}

}  // namespace decode_detail

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
VEXEL_GLOBAL void vexel_fwd_splitkv_mla_kernel(const Vexel_fwd_mla_params params) {
  using namespace vexel::platform;
  using namespace vexel::decode_detail;
  using Pipeline = typename Kernel_traits::Pipeline;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kFragRows = Kernel_traits::kFragRows;

  const int m_block = static_cast<int>(block_idx().x);
  const int head = static_cast<int>(block_idx().y);
  const int partition = static_cast<int>(block_idx().z);
  const int* metadata = static_cast<const int*>(params.tile_scheduler_metadata_ptr) +
                        partition * TileSchedulerMetaDataSize;
  const int4 range = *reinterpret_cast<const int4*>(metadata);
  const int begin_idx = range.x, end_idx = range.z;
  const int begin_n_split_idx = metadata[kBeginSplitField];
  // A violation is recorded, and the whole block leaves before it touches shared memory.
  if (!partition_passes_checks<kBlockN>(params, partition, range, begin_n_split_idx)) return;
  // An empty partition.
  if (begin_idx >= params.batch_size || begin_idx > end_idx) return;

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(dynamic_shared_memory());
  const int tidx = static_cast<int>(thread_idx().x);
  // From lane 0, so that the compiler knows the role is uniform within each warp.
  const int warpgroup =
      shfl(Kernel_traits::kFullWarpMask, tidx / Kernel_traits::kWarpgroupThreads, 0);
  const int t = tidx % Kernel_traits::kWarpgroupThreads;

  for (int b = begin_idx; b <= end_idx; ++b) {
    const Piece piece = piece_of<kBlockN>(params, range, begin_n_split_idx, b);
    // The previous piece's epilogue is done with the shared storage.
    if (b > begin_idx) sync_threads();

    // Each warpgroup's half of the output columns, accumulated over the piece's blocks.
    float acc_o[Kernel_traits::kOutValues];
    CUTLASS_PRAGMA_UNROLL
    for (int v = 0; v < Kernel_traits::kOutValues; ++v) acc_o[v] = 0.0f;
    float row_max[kFragRows], row_sum[kFragRows];
    if (warpgroup == 0) {
      softmax_and_multiply<Kernel_traits, Is_causal>(params, shared, piece, t, m_block, acc_o,
                                                     row_max, row_sum);
      shared.row_max_exchange()[t] = float2{row_max[0], row_max[1]};
      shared.row_sum_exchange()[t] = float2{row_sum[0], row_sum[1]};
      Pipeline::consumer_release_final();
    } else {
      load_and_multiply<Kernel_traits>(params, shared, piece, t, m_block, head, acc_o);
      Pipeline::producer_wait_final();
      const float2 max2 = shared.row_max_exchange()[t];
      const float2 sum2 = shared.row_sum_exchange()[t];
      row_max[0] = max2.x;
      row_max[1] = max2.y;
      row_sum[0] = sum2.x;
      row_sum[1] = sum2.y;
    }
    write_piece<Kernel_traits>(params, shared, piece, warpgroup, t, m_block, head, acc_o, row_max,
                               row_sum);
  }
}

}  // namespace vexel
