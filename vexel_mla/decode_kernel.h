// Split-KV decode kernel: one block per (query tile, head, partition), two warpgroups that
// hand each cache slice (32 tokens, half a page) over from the loader to the softmax.
//
// Schedule of slice i (slices go from the top of the piece down; S = scores, P = probabilities,
// PV = value product, WG = warpgroup; "|" separates what runs at once):
//
//   WG0      wait filled(i-1), issue S(i-1) | softmax(i) on S(i) -> P(i), hand over P(i)
//            wait PV(i+1), free slice i+1 | rescale, issue PV(i) over its value columns
//            wait S(i-1)                     (PV(i) stays in flight into step i-1)
//   WG1      publish slice i-1 (landed), wait its PV(i+1), load slice i-3 into slice i+1's
//            buffer | wait P(i), rescale, issue PV(i) over the other value columns
//   tensor   ... PV(i+1) | S(i-1) | PV(i) | S(i-2) ...
//
// So the tensor cores compute S(i-1) while warpgroup 0 runs the softmax of slice i, and the
// value products of slice i while it runs the softmax of slice i-1. Four slice buffers: S(i-1)
// and PV(i) read two, and slices i-2 and i-3 are in flight, two slices (a page) ahead.
#pragma once

#include <vector_types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cutlass/cutlass.h>

#include "platform/convert.h"
#include "platform/device.h"
#include "platform/instructions.h"
#include "platform/pipeline.h"
#include "platform/smem_desc.h"
#include "vexel_mla/check_kernel.h"
#include "vexel_mla/metadata.h"
#include "vexel_mla/params.h"
#include "vexel_mla/pieces.h"
#include "vexel_mla/traits.h"

namespace vexel {

namespace decode_detail {

// Shared-window address of the pipeline stage that holds slice i.
template <typename SharedStorage>
VEXEL_DEVICE std::uint32_t kv_tile_address(SharedStorage& shared, int i) {
  using Pipeline = typename SharedStorage::Traits::Pipeline;
  return platform::shared_address(shared.kv_tiles[Pipeline::stage(i)]);
}

// The factor from the cache's codes to its values: the FP8 cache's scale, folded into the score
// scale and the output so that the converted tile stays exact; 1 for a 16-bit cache.
template <typename KernelTraits>
VEXEL_DEVICE float kv_scale_of(const FwdMlaParams& params) {
  if constexpr (KernelTraits::kScaledCodes) {
    return *static_cast<const float*>(params.kv_scale_ptr);
  } else {
    return 1.0f;
  }
}

// Four e4m3 codes (the first in the low byte) as two words of two T values each, exactly:
// every e4m3 value is an f16 and a bf16 value. There is no conversion to bf16x2, so bf16 goes
// through float.
template <typename T>
VEXEL_DEVICE uint2 e4m3x4_to_pairs(std::uint32_t codes) {
  using namespace vexel::platform;
  const std::uint32_t lo = e4m3x2_to_f16x2(static_cast<std::uint16_t>(codes & 0xffffu));
  const std::uint32_t hi = e4m3x2_to_f16x2(static_cast<std::uint16_t>(codes >> 16));
  if constexpr (std::is_same_v<T, cutlass::half_t>) {
    return {lo, hi};
  } else {
    const auto repack = [](std::uint32_t f16x2) {
      return pack_pair<T>(static_cast<float>(cutlass::half_t::bitcast(f16x2 & 0xffffu)),
                          static_cast<float>(cutlass::half_t::bitcast(f16x2 >> 16)));
    };
    return {repack(lo), repack(hi)};
  }
}

// Four e4m3 codes of a record as two words of two bf16 values each: code x scale in float32,
// rounded to bf16 once.
VEXEL_DEVICE uint2 e4m3x4_to_scaled_bf16(std::uint32_t codes, float scale) {
  using namespace vexel::platform;
  const auto scaled = [scale](std::uint16_t two_codes) {
    const std::uint32_t f16x2 = e4m3x2_to_f16x2(two_codes);
    return pack_pair<cutlass::bfloat16_t>(
        static_cast<float>(cutlass::half_t::bitcast(f16x2 & 0xffffu)) * scale,
        static_cast<float>(cutlass::half_t::bitcast(f16x2 >> 16)) * scale);
  };
  return {scaled(static_cast<std::uint16_t>(codes & 0xffffu)),
          scaled(static_cast<std::uint16_t>(codes >> 16))};
}

template <typename KernelTraits>
VEXEL_DEVICE float quad_max(float x) {
  CUTLASS_PRAGMA_UNROLL
  for (int d = KernelTraits::kThreadsPerRow / 2; d >= 1; d /= 2) {
    x = fmaxf(x, platform::shfl_xor(KernelTraits::kFullWarpMask, x, d));
  }
  return x;
}

// The piece's slices: [2 block_begin, the slice of its end token), so that a last block of at
// most 32 valid tokens is one slice.
template <typename KernelTraits>
VEXEL_DEVICE typename KernelTraits::Pipeline piece_slices(const Piece& piece) {
  constexpr int kSliceN = KernelTraits::kSliceN;
  const int end_token = std::min(piece.block_end * KernelTraits::kBlockN, piece.seqlen_k);
  return {piece.block_begin * KernelTraits::kSlicesPerBlock,
          std::max(end_token / kSliceN + (end_token % kSliceN > 0),
                   piece.block_begin * KernelTraits::kSlicesPerBlock)};
}

// Slices to mask from the top of a piece: the first one (the only one that can be partial) in
// the non-causal variant; in the causal one, every slice that the earliest query row of the
// tile does not see whole.
template <typename KernelTraits, bool kIsCausal>
VEXEL_DEVICE int masking_steps_of(const FwdMlaParams& params, const Piece& piece, int slice_end,
                                  int m_block) {
  if constexpr (!kIsCausal) {
    return 1;
  } else {
    const int hidden =
        (params.seqlen_q - 1 - m_block * KernelTraits::kBlockM) / params.head_group_size;
    const int last_visible = piece.seqlen_k - 1 - hidden;
    const int fully_visible = std::max(last_visible + 1, 0) / KernelTraits::kSliceN;
    return std::max(1, slice_end - fully_visible);
  }
}

// The accumulators of every value product of a warpgroup, fenced.
template <typename Values>
VEXEL_DEVICE void fence_values(Values& acc_o) {
  acc_o.for_each([](auto& part) { platform::fence_operand(part.acc); });
}

// One warpgroup's output rows rescaled by the softmax correction of their row, then the value
// product of a slice issued: output += P * V over the warpgroup's value columns of the slice
// at shared-window address `values`. The product stays in flight.
template <typename KernelTraits, typename Values>
VEXEL_DEVICE void rescale_and_issue_values(
    Values& acc_o, const float (&row_scale)[KernelTraits::kFragRows],
    const std::uint32_t (&p)[KernelTraits::kValueSteps][KernelTraits::kRegisterA],
    std::uint32_t values) {
  using namespace vexel::platform;
  acc_o.for_each([&](auto& part) {
    using Fragment = typename std::remove_reference_t<decltype(part)>::Fragment;
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < Fragment::kRows; ++h) {
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) part.acc[Fragment::value(h, c)] *= row_scale[h];
    }
  });
  fence_values(acc_o);
  warpgroup_fence();
  // Each product's k-steps one after the other: one chain of MMAs per accumulator set.
  acc_o.for_each([&](auto& part) {
    using Part = std::remove_reference_t<decltype(part)>;
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < KernelTraits::kValueSteps; ++k) {
      const std::uint64_t desc_v = make_sw128_desc(
          values + KernelTraits::value_step_offset(k) + KernelTraits::slice_byte(0, Part::kCol),
          KernelTraits::kSubTileStrideBytes, KernelTraits::kRowGroupBytes);
      mma_64xNx16_rs<Part::kN, typename KernelTraits::Element, Major::MN>(p[k], desc_v, part.acc,
                                                                          ScaleOut::One);
    }
  });
  warpgroup_commit();
}

// The query operand of the score k-steps that take it from registers: the register form's A
// layout over the step's 16 channels of the query tile, two channels a register.
template <typename KernelTraits, typename SharedStorage>
VEXEL_DEVICE void load_query_registers(
    const SharedStorage& shared, int thread,
    std::uint32_t (&q)[KernelTraits::kQueryRegisterSteps][KernelTraits::kRegisterA]) {
  using Layout = typename KernelTraits::RegisterALayout;  // (THR,VAL) -> m + 64 k
  // Once per piece: the fence makes the compiler derive the swizzled addresses here instead of
  // keeping them alive through the slice loop, whose registers belong to the operands.
  std::uint32_t fenced_thread[1] = {static_cast<std::uint32_t>(thread)};
  platform::fence_operand(fenced_thread);
  const int t = static_cast<int>(fenced_thread[0]);
  CUTLASS_PRAGMA_UNROLL
  for (int k = 0; k < KernelTraits::kQueryRegisterSteps; ++k) {
    CUTLASS_PRAGMA_UNROLL
    for (int r = 0; r < KernelTraits::kRegisterA; ++r) {
      const int index = Layout{}(t, 2 * r);
      const int row = index % KernelTraits::kBlockM;
      const int col = k * KernelTraits::kMmaK + index / KernelTraits::kBlockM;
      q[k][r] = *reinterpret_cast<const std::uint32_t*>(shared.q_tile +
                                                        KernelTraits::tile_byte(row, col));
    }
  }
}

// Issues the score product of slice i into `acc_s`: 36 k-steps over the query (its first
// k-steps from `q`, the others from the query tile) and the slice, left in flight.
template <typename KernelTraits, typename SharedStorage>
VEXEL_DEVICE void issue_scores(
    SharedStorage& shared, int i,
    const std::uint32_t (&q)[KernelTraits::kQueryRegisterSteps][KernelTraits::kRegisterA],
    float (&acc_s)[KernelTraits::kScoreValues]) {
  using namespace vexel::platform;
  using T = typename KernelTraits::Element;
  constexpr int kRegisterSteps = KernelTraits::kQueryRegisterSteps;
  std::uint64_t desc_q = make_sw128_desc(
      shared_address(shared.q_tile), kSw128KMajorLeadingByteOffset, KernelTraits::kRowGroupBytes);
  const std::uint64_t desc_k = make_sw128_desc(
      kv_tile_address(shared, i), kSw128KMajorLeadingByteOffset, KernelTraits::kRowGroupBytes);
  // The query tile's descriptors are the same for every slice: without the fence the compiler
  // keeps them all alive across the loop.
  fence_operand(desc_q);
  fence_operand(acc_s);
  warpgroup_fence();
  CUTLASS_PRAGMA_UNROLL
  for (int k = 0; k < kRegisterSteps; ++k) {
    mma_64xNx16_rs<KernelTraits::kSliceN, T, Major::K>(
        q[k], advance_sw128_desc(desc_k, KernelTraits::kv_step_offset(k)), acc_s,
        k == 0 ? ScaleOut::Zero : ScaleOut::One);
  }
  CUTLASS_PRAGMA_UNROLL
  for (int k = kRegisterSteps; k < KernelTraits::kScoreSteps; ++k) {
    mma_64x32x16_ss<T, Major::K, Major::K>(
        advance_sw128_desc(desc_q, KernelTraits::q_step_offset(k)),
        advance_sw128_desc(desc_k, KernelTraits::kv_step_offset(k)), acc_s,
        k == 0 ? ScaleOut::Zero : ScaleOut::One);
  }
  warpgroup_commit();
}

// Warpgroup 1: the query tile, the slices (two in flight behind the two in use) and the value
// product for the output columns past warpgroup 0's. An FP8 cache's slices are not in flight: the
// loader converts each one into its stage as the stage is freed, from codes it loads then (its page
// prefetched into L2 a page ahead), and publishes it as the 16-bit slices are published.
template <typename KernelTraits, typename SharedStorage>
VEXEL_DEVICE void load_and_multiply(const FwdMlaParams& params, SharedStorage& shared,
                                    const Piece& piece, int t, int m_block, int head,
                                    typename KernelTraits::LoaderValues& acc_o) {
  using namespace vexel::platform;
  using T = typename KernelTraits::Element;
  using KvT = typename KernelTraits::KvElement;
  constexpr int kSliceN = KernelTraits::kSliceN;
  constexpr int kSlicesPerBlock = KernelTraits::kSlicesPerBlock;
  constexpr int kNumSubTiles = KernelTraits::kNumSubTiles;
  constexpr int kSubTileCols = KernelTraits::kSubTileCols;
  constexpr int kChunkElems = KernelTraits::kChunkElems;
  constexpr int kPassBytes = KernelTraits::kLoadRowsPerPass * KernelTraits::kRowBytes;

  const auto pipeline = piece_slices<KernelTraits>(piece);
  const int kv_head = head / params.head_ratio;
  const int* block_table =
      static_cast<const int*>(params.block_table_ptr) + piece.b * params.block_table_batch_stride;
  const KvT* k_head_ptr = static_cast<const KvT*>(params.k_ptr) + kv_head * params.k_head_stride;
  // The thread's rows t / 8 + 16 g and its chunk t mod 8 of every sub-tile; the row's
  // swizzle is the same for all of them.
  const int load_row = t / KernelTraits::kChunksPerRow;
  const int load_col = t % KernelTraits::kChunksPerRow * kChunkElems;

  // FP8: page j of the piece into L2, when it is in the cache (a bad index is reported when the
  // page is fetched for its loads): the codes' loads then wait for L2, not for memory. The
  // thread takes rows t / 2 and every 128-byte line of them at its offsets.
  const auto prefetch_page = [&](int j) {
    if (j < pipeline.begin / kSlicesPerBlock) return;
    const int next_page = block_table[j];
    if (static_cast<unsigned>(next_page) >= static_cast<unsigned>(params.num_blocks)) return;
    const auto* row = reinterpret_cast<const std::uint8_t*>(
        k_head_ptr + next_page * params.k_batch_stride +
        t / KernelTraits::kPrefetchThreadsPerRow * params.k_row_stride);
    CUTLASS_PRAGMA_UNROLL
    for (int b = t % KernelTraits::kPrefetchThreadsPerRow * kPrefetchLineBytes;
         b < KernelTraits::kRowCodeBytes + kPrefetchLineBytes;
         b += KernelTraits::kPrefetchThreadsPerRow * kPrefetchLineBytes) {
      prefetch_l2(row + std::min(b, KernelTraits::kRowCodeBytes - 1));
    }
  };
  // The page of the next slice to load, read one load ahead. A page index outside the cache
  // makes every copy from then on a zero-fill that reads nothing.
  int page = 0;
  bool page_outside = false;
  const auto fetch_page = [&](int i) {
    if (i >= pipeline.begin) {
      page = checked_page(params, block_table, piece.b, i / kSlicesPerBlock, t == 0, page_outside);
      if constexpr (KernelTraits::kFp8Cache) prefetch_page(i / kSlicesPerBlock - 1);
    }
  };
  // Rows of slice i from `page`; rows at or past `valid_rows` are zero-filled. Then the page
  // of the slice below.
  const auto load_slice = [&](int i, int valid_rows) {
    std::uint8_t* tile = shared.kv_tiles[KernelTraits::Pipeline::stage(i)] +
                         KernelTraits::slice_byte(load_row, load_col);
    const KvT* slice_ptr = k_head_ptr + page * params.k_batch_stride +
                           (i % kSlicesPerBlock * kSliceN) * params.k_row_stride;
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < KernelTraits::kSliceLoadPasses; ++g) {
      const int row = load_row + g * KernelTraits::kLoadRowsPerPass;
      const KvT* src = slice_ptr + row * params.k_row_stride + load_col;
      CUTLASS_PRAGMA_UNROLL
      for (int k = 0; k < kNumSubTiles; ++k) {
        async_copy_16(tile + g * kPassBytes + k * KernelTraits::kSliceSubTileBytes,
                      src + k * kSubTileCols, !page_outside && row < valid_rows);
      }
    }
    KernelTraits::Pipeline::producer_commit();
    if (i % kSlicesPerBlock == 0) fetch_page(i - 1);
  };

  // Sparse: the slots of the next slice to load, read one load ahead, and for records those of
  // the slice after it too, whose rows are prefetched into L2 a load ahead: lane l of every warp
  // holds the slot of a slice's row l, -1 for a row past the list's end or below the piece.
  const int lane = t % KernelTraits::kWarpSize;
  const int* slot_list =
      static_cast<const int*>(params.indices_ptr) + piece.b * params.indices_batch_stride;
  const auto read_slot = [&](int i) {
    const int position = i * kSliceN + lane;
    return i >= pipeline.begin && position < piece.seqlen_k ? slot_list[position] : -1;
  };
  int next_slot = -1, later_slot = -1;
  // After slice i + 1 is loaded: the slots of slice i next.
  const auto fetch_slots = [&](int i) {
    if constexpr (KernelTraits::kRecordCache) {
      next_slot = later_slot;
      later_slot = read_slot(i - 1);
    } else {
      next_slot = read_slot(i);
    }
  };
  // Sparse: the slots of slice i, which fetch_slots read. Slots outside the cache are recorded
  // (the lowest row's, by warp 0) and never read. The slice's row mask goes to the softmax with
  // the slice; the lane gets its row's slot, -1 for a row without one.
  const auto take_slots = [&](auto i) {
    const int used = checked_slot(params, next_slot, piece.b, static_cast<int>(i) * kSliceN + lane,
                                  t < KernelTraits::kWarpSize);
    const std::uint32_t valid = ballot(KernelTraits::kFullWarpMask, used >= 0);
    if constexpr (KernelTraits::kSparse) {
      if (t == 0) shared.slice_rows.valid[KernelTraits::Pipeline::stage(i)] = valid;
    }
    return used;
  };
  // Sparse: where the cache row of `slot` starts; page 0's first row stands in for no slot,
  // whose copies are zero-fills that read nothing.
  const auto row_of_slot = [&](int slot) {
    const int s = std::max(slot, 0);
    return k_head_ptr +
           static_cast<std::int64_t>(s / KernelTraits::kBlockN) * params.k_batch_stride +
           (s % KernelTraits::kBlockN) * params.k_row_stride;
  };
  // Sparse, 16-bit rows: each of the thread's rows of slice i from its own slot. Then the slots
  // of the slice below.
  const auto gather_rows = [&](auto i) {
    const int slot = take_slots(i);
    std::uint8_t* tile = shared.kv_tiles[KernelTraits::Pipeline::stage(i)] +
                         KernelTraits::slice_byte(load_row, load_col);
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < KernelTraits::kSliceLoadPasses; ++g) {
      const int row_slot =
          shfl(KernelTraits::kFullWarpMask, slot, load_row + g * KernelTraits::kLoadRowsPerPass);
      const KvT* src = row_of_slot(row_slot) + load_col;
      CUTLASS_PRAGMA_UNROLL
      for (int k = 0; k < kNumSubTiles; ++k) {
        async_copy_16(tile + g * kPassBytes + k * KernelTraits::kSliceSubTileBytes,
                      src + k * kSubTileCols, row_slot >= 0);
      }
    }
    KernelTraits::Pipeline::producer_commit();
    fetch_slots(i - 1);
  };

  // FP8: the thread's slice row t / 4 and its 16 codes t mod 4 of every sub-tile row, which
  // become the two 16-byte chunks of the tile at `first` and `second`. The codes go from global
  // memory through registers into the tile, converted, with one store each, once the slice's
  // stage is free; the page was prefetched into L2 a page earlier, so the loads wait for L2
  // only. The lambdas are generic so that only the FP8 loader instantiates them.
  const int code_row = t / KernelTraits::kCodeLoadsPerRow;
  const int code_col = t % KernelTraits::kCodeLoadsPerRow * KernelTraits::kCodesPerLoad;
  const int first = KernelTraits::slice_byte(code_row, code_col);
  const int second = KernelTraits::slice_byte(code_row, code_col + kChunkElems);
  // Slice i from `page` into its stage; rows at or past `valid_rows` are zero codes. Then the
  // page of the slice below.
  const auto load_codes = [&](auto i, int valid_rows) {
    const KvT* src = k_head_ptr + page * params.k_batch_stride +
                     (i % kSlicesPerBlock * kSliceN + code_row) * params.k_row_stride + code_col;
    const bool valid = !page_outside && code_row < valid_rows;
    uint4 codes[kNumSubTiles];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < kNumSubTiles; ++k) {
      codes[k] = valid ? load_global_16(src + k * kSubTileCols) : uint4{0, 0, 0, 0};
    }
    std::uint8_t* tile = shared.kv_tiles[KernelTraits::Pipeline::stage(i)];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < kNumSubTiles; ++k) {
      const uint2 a = e4m3x4_to_pairs<T>(codes[k].x), b = e4m3x4_to_pairs<T>(codes[k].y);
      const uint2 c = e4m3x4_to_pairs<T>(codes[k].z), d = e4m3x4_to_pairs<T>(codes[k].w);
      std::uint8_t* sub_tile = tile + k * KernelTraits::kSliceSubTileBytes;
      store_shared_16(sub_tile + first, uint4{a.x, a.y, b.x, b.y});
      store_shared_16(sub_tile + second, uint4{c.x, c.y, d.x, d.y});
    }
    if (i % kSlicesPerBlock == 0) fetch_page(i - 1);
  };
  // Sparse, FP8 records: the thread's row of slice i from its slot, as the paged FP8 loader takes
  // it: its 16 codes of every latent sub-tile row times their group's scale, converted into the
  // tile with one store per chunk, and its two chunks of the rotary channels copied as they are.
  // Then the slots of the slice below.
  const auto gather_records = [&](auto i) {
    // The record of the slice after this one into L2, when it is in the cache (a bad slot is
    // reported when its slice is loaded), by the first thread of its row: exactly its bytes,
    // which a line prefetch would round up to the lines it touches.
    const int later = shfl(KernelTraits::kFullWarpMask, later_slot, code_row);
    if (code_col == 0 && later >= 0 && later < params.num_slots) {
      prefetch_l2_bytes(row_of_slot(later), kRecordBytes);
    }
    const int slot = shfl(KernelTraits::kFullWarpMask, take_slots(i), code_row);
    const bool valid = slot >= 0;
    const auto* record = reinterpret_cast<const std::uint8_t*>(row_of_slot(slot));
    std::uint8_t* tile = shared.kv_tiles[KernelTraits::Pipeline::stage(i)];
    constexpr int kLatent = KernelTraits::kRecordLatentSubTiles;
    std::uint8_t* rope_tile = tile + kLatent * KernelTraits::kSliceSubTileBytes;
    const std::uint8_t* rope = record + kRecordRopeOffset + code_col * 2;
    async_copy_16_exact(rope_tile + first, rope, valid);
    async_copy_16_exact(rope_tile + second, rope + KernelTraits::kChunkBytes, valid);
    KernelTraits::Pipeline::producer_commit();
    uint4 codes[kLatent];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < kLatent; ++k) {
      codes[k] = valid ? load_global_16(record + k * kSubTileCols + code_col) : uint4{0, 0, 0, 0};
    }
    const uint4 scale_bits =
        valid ? load_global_16(record + kRecordScaleOffset) : uint4{0, 0, 0, 0};
    const std::uint32_t scale_words[kRecordGroups] = {scale_bits.x, scale_bits.y, scale_bits.z,
                                                      scale_bits.w};
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < kLatent; ++k) {
      float scale;
      std::memcpy(&scale, &scale_words[k * kSubTileCols / kRecordGroupChannels], sizeof scale);
      const uint2 a = e4m3x4_to_scaled_bf16(codes[k].x, scale);
      const uint2 b = e4m3x4_to_scaled_bf16(codes[k].y, scale);
      const uint2 c = e4m3x4_to_scaled_bf16(codes[k].z, scale);
      const uint2 d = e4m3x4_to_scaled_bf16(codes[k].w, scale);
      std::uint8_t* sub_tile = tile + k * KernelTraits::kSliceSubTileBytes;
      store_shared_16(sub_tile + first, uint4{a.x, a.y, b.x, b.y});
      store_shared_16(sub_tile + second, uint4{c.x, c.y, d.x, d.y});
    }
    fetch_slots(i - 1);
  };
  // Slice i into its stage, by the cache's loader.
  const auto load = [&](int i, int valid_rows) {
    if constexpr (KernelTraits::kRecordCache) {
      gather_records(i);
    } else if constexpr (KernelTraits::kSparse) {
      gather_rows(i);
    } else if constexpr (KernelTraits::kFp8Cache) {
      load_codes(i, valid_rows);
    } else {
      load_slice(i, valid_rows);
    }
  };
  // An empty range (seqlen_k 0) reads no page index and no cache row, and loads no query: the
  // epilogue's staging overlays q_tile, so no copy may still be in flight when it starts.
  const int top = pipeline.top();
  if (top >= pipeline.begin) {
    if constexpr (KernelTraits::kSparse) {
      next_slot = read_slot(top);
      later_slot = read_slot(top - 1);
    } else {
      fetch_page(top);
    }
    const int q_rows = params.seqlen_q - m_block * KernelTraits::kBlockM;
    const T* q_tile_ptr = static_cast<const T*>(params.q_ptr) + piece.b * params.q_batch_stride +
                          (m_block * KernelTraits::kBlockM) * params.q_row_stride +
                          head * params.q_head_stride;
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < KernelTraits::kLoadPasses; ++g) {
      const int row = load_row + g * KernelTraits::kLoadRowsPerPass;
      if (row < q_rows) {
        const T* src = q_tile_ptr + row * params.q_row_stride + load_col;
        std::uint8_t* dst =
            shared.q_tile + KernelTraits::tile_byte(load_row, load_col) + g * kPassBytes;
        CUTLASS_PRAGMA_UNROLL
        for (int k = 0; k < kNumSubTiles; ++k) {
          async_copy_16(dst + k * KernelTraits::kSubTileBytes, src + k * kSubTileCols, true);
        }
      }
    }
    // Only the top slice can be partial.
    const int top_rows = piece.seqlen_k - top * kSliceN;
    if constexpr (KernelTraits::kScaledCodes) {
      // The slices in flight go into their stages here, one after the other, so the top page
      // is prefetched first; the query tile is the only copy group.
      prefetch_page(top / kSlicesPerBlock);
      const int first_load = top - pipeline.first_loads();
      for (int i = top; i > first_load; --i) load_codes(i, i == top ? top_rows : kSliceN);
      async_copy_wait<0>();
      pipeline.producer_signal_filled(top);
    } else {
      // The query tile and the top slice are one copy group.
      load(top, top_rows);
      for (int i = top - 1; i > top - pipeline.first_loads(); --i) load(i, kSliceN);
      pipeline.producer_publish(top);
    }
  }

  // The probabilities of slice i, the A operand of its value product: that product is still in
  // flight at the next iteration's wait, so the registers live across iterations.
  std::uint32_t p[KernelTraits::kValueSteps][KernelTraits::kRegisterA];
  for (int i = top; i >= pipeline.begin; --i) {
    if (i - 1 >= pipeline.begin) {
      if constexpr (KernelTraits::kScaledCodes) {
        pipeline.producer_signal_filled(i - 1);
      } else {
        pipeline.producer_publish(i - 1);
      }
    }
    // The value product of slice i + 1 is done: its stage may be refilled, and its A
    // registers and the accumulators are free.
    warpgroup_wait<0>();
    fence_values(acc_o);
    const int next_load = pipeline.load_in_iteration(i);
    if (next_load >= pipeline.begin) {
      pipeline.producer_acquire(next_load);
      load(next_load, kSliceN);
    }

    KernelTraits::Pipeline::producer_wait_results(i);
    const unsigned parity = KernelTraits::Pipeline::parity(i);
    const float2 row_scale = shared.row_scale_exchange[parity][t];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < KernelTraits::kValueSteps; ++k) {
      CUTLASS_PRAGMA_UNROLL
      for (int w = 0; w < KernelTraits::kProbWordPairs; ++w) {
        const uint2 words = shared.p_exchange[parity][k][w][t];
        p[k][2 * w] = words.x;
        p[k][2 * w + 1] = words.y;
      }
    }
    rescale_and_issue_values<KernelTraits>(acc_o, {row_scale.x, row_scale.y}, p,
                                           kv_tile_address(shared, i));
  }
  warpgroup_wait<0>();
  fence_values(acc_o);
}

// Warpgroup 0: scores, mask, online softmax, the hand-over of the probabilities and the
// value product for the first kSoftmaxValueCols output columns.
template <typename KernelTraits, bool kIsCausal, typename SharedStorage>
VEXEL_DEVICE void softmax_and_multiply(const FwdMlaParams& params, SharedStorage& shared,
                                       const Piece& piece, int t, int m_block,
                                       typename KernelTraits::SoftmaxValues& acc_o,
                                       float (&row_max)[KernelTraits::kFragRows],
                                       float (&row_sum)[KernelTraits::kFragRows]) {
  using namespace vexel::platform;
  using T = typename KernelTraits::Element;
  using Pipeline = typename KernelTraits::Pipeline;
  constexpr int kSliceN = KernelTraits::kSliceN;
  constexpr int kFragRows = KernelTraits::kFragRows;
  constexpr int kScoreValues = KernelTraits::kScoreValues;
  using Fragment = typename KernelTraits::ScoreFragment;

  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < kFragRows; ++h) {
    row_max[h] = 0.0f;
    row_sum[h] = 0.0f;
  }
  const Pipeline pipeline = piece_slices<KernelTraits>(piece);
  const int top = pipeline.top();
  if (top < pipeline.begin) return;
  int masking_steps =
      masking_steps_of<KernelTraits, kIsCausal>(params, piece, pipeline.end, m_block);

  const float scale_log2 = params.softmax_scale_log2 * kv_scale_of<KernelTraits>(params);
  // The causal limit of each of the thread's rows, before the slice offset.
  int causal_limit[kFragRows] = {};
  if constexpr (kIsCausal) {
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      const int row = m_block * KernelTraits::kBlockM + Fragment::row(t, h);
      causal_limit[h] = piece.seqlen_k - 1 - (params.seqlen_q - 1 - row) / params.head_group_size;
    }
  }

  // Two score accumulators and two sets of probability registers, by slice parity: the score
  // product of slice i - 1 runs while the softmax of slice i does, and the value product of
  // slice i while the softmax of slice i - 1 does.
  float acc_s[2][kScoreValues];
  std::uint32_t p[2][KernelTraits::kValueSteps][KernelTraits::kRegisterA];

  Pipeline::consumer_wait(top);
  std::uint32_t q[KernelTraits::kQueryRegisterSteps][KernelTraits::kRegisterA];
  load_query_registers<KernelTraits>(shared, t, q);
  issue_scores<KernelTraits>(shared, top, q, acc_s[0]);
  warpgroup_wait<0>();
  fence_operand(acc_s[0]);

  // Slice i, whose scores are in acc_s[kCur]; has_next unless it is the piece's last. In flight
  // on entry: the value product of slice i + 1; on exit: that of slice i. Each variant is
  // straight-line code between its MMAs and waits, so the compiler can tell which accumulators
  // are in flight where, and keeps the MMAs asynchronous.
  const auto step = [&](auto cur, auto next_slice, int i) {
    constexpr int kCur = decltype(cur)::value;
    constexpr int kNext = 1 - kCur;
    constexpr bool has_next = decltype(next_slice)::value;
    float (&s)[kScoreValues] = acc_s[kCur];
    if constexpr (has_next) {
      Pipeline::consumer_wait(i - 1);
      issue_scores<KernelTraits>(shared, i - 1, q, acc_s[kNext]);
    }

    // A sparse slice masks the rows that its list does not name, wherever they are.
    const bool masking = KernelTraits::kSparse || masking_steps >= 1;
    if constexpr (KernelTraits::kSparse) {
      const std::uint32_t valid = shared.slice_rows.valid[Pipeline::stage(i)];
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        CUTLASS_PRAGMA_UNROLL
        for (int c = 0; c < Fragment::kCols; ++c) {
          const int v = Fragment::value(h, c);
          if ((valid >> Fragment::col(t, v) & 1u) == 0) s[v] = -INFINITY;
        }
      }
    } else if (masking) {
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        CUTLASS_PRAGMA_UNROLL
        for (int c = 0; c < Fragment::kCols; ++c) {
          const int v = Fragment::value(h, c);
          const int col = Fragment::col(t, v);
          const bool masked =
              kIsCausal ? col > causal_limit[h] - i * kSliceN : col >= piece.seqlen_k - i * kSliceN;
          if (masked) s[v] = -INFINITY;
        }
      }
    }

    // ex2.approx flushes results below 2^-126 to 0. The arguments are at most 0 after the
    // running maximum is subtracted, and a row's sum holds the maximum's own term 1, so a
    // flushed term or a flushed rescale of the old sum changes no float32 result.
    const bool is_first = i == top;
    float row_scale[kFragRows];
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      float m = is_first ? -INFINITY : row_max[h];
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) m = fmaxf(m, s[Fragment::value(h, c)]);
      const float m_new = quad_max<KernelTraits>(m);
      const float scaled_max = m_new == -INFINITY ? 0.0f : m_new * scale_log2;
      // A row masked so far keeps a -inf maximum; 0 stands in for it so that the rescale of
      // its (zero) sum is 0 and not NaN.
      const float m_cur = masking && m_new == -INFINITY ? 0.0f : m_new;
      row_scale[h] = is_first ? 0.0f : ex2_approx((row_max[h] - m_cur) * scale_log2);
      float sum = is_first ? 0.0f : row_scale[h] * row_sum[h];
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) {
        float& x = s[Fragment::value(h, c)];
        x = ex2_approx(fmaf(x, scale_log2, -scaled_max));
        sum += x;
      }
      row_sum[h] = sum;
      row_max[h] = m_new;
    }

    // Columns 16 k .. 16 k + 15 of the probabilities, packed in register order, are the A
    // operand of value step k. The value product of slice i + 2 used these registers; its
    // group completed before the previous step issued slice i + 1's.
    auto& pk = p[kCur];
    CUTLASS_PRAGMA_UNROLL
    for (int k = 0; k < KernelTraits::kValueSteps; ++k) {
      CUTLASS_PRAGMA_UNROLL
      for (int r = 0; r < KernelTraits::kRegisterA; ++r) {
        const int v = k * KernelTraits::kAValues + 2 * r;
        pk[k][r] = pack_pair<T>(s[v], s[v + 1]);
      }
      CUTLASS_PRAGMA_UNROLL
      for (int w = 0; w < KernelTraits::kProbWordPairs; ++w) {
        shared.p_exchange[Pipeline::parity(i)][k][w][t] = uint2{pk[k][2 * w], pk[k][2 * w + 1]};
      }
    }
    shared.row_scale_exchange[Pipeline::parity(i)][t] = float2{row_scale[0], row_scale[1]};
    Pipeline::consumer_release_results(i);

    // Slice i + 1's value product, committed before slice i - 1's scores, is done; the
    // accumulators are free, and so is its stage.
    if constexpr (has_next) {
      warpgroup_wait<1>();
    } else {
      warpgroup_wait<0>();
    }
    fence_values(acc_o);
    pipeline.consumer_release(i + 1);
    rescale_and_issue_values<KernelTraits>(acc_o, row_scale, pk, kv_tile_address(shared, i));
    if constexpr (has_next) {
      // Slice i - 1's scores; slice i's value product stays in flight.
      warpgroup_wait<1>();
      fence_operand(acc_s[kNext]);
    }
    --masking_steps;
  };

  for (int i = top;; i -= 2) {
    if (i == pipeline.begin) {
      step(cute::Int<0>{}, std::false_type{}, i);
      break;
    }
    step(cute::Int<0>{}, std::true_type{}, i);
    if (i - 1 == pipeline.begin) {
      step(cute::Int<1>{}, std::false_type{}, i - 1);
      break;
    }
    step(cute::Int<1>{}, std::true_type{}, i - 1);
  }
  warpgroup_wait<0>();
  fence_values(acc_o);
}

// Normalises the piece's output columns of this warpgroup and writes the tile: final rows and
// log-sum-exp for a whole sequence, fp32 split rows into the piece's slot otherwise.
template <typename KernelTraits, typename SharedStorage, typename Values>
VEXEL_DEVICE void write_piece(const FwdMlaParams& params, SharedStorage& shared, const Piece& piece,
                              int warpgroup, int thread, int m_block, int head, Values& acc_o,
                              const float (&row_max)[KernelTraits::kFragRows],
                              const float (&row_sum)[KernelTraits::kFragRows]) {
  using namespace vexel::platform;
  // The epilogue runs once per piece: the fence makes the compiler derive its per-thread
  // addresses here instead of keeping them alive through the slice loop, whose registers
  // belong to the accumulators.
  std::uint32_t fenced_thread[1] = {static_cast<std::uint32_t>(thread)};
  fence_operand(fenced_thread);
  const int t = static_cast<int>(fenced_thread[0]);
  using T = typename KernelTraits::Element;
  constexpr int kFragRows = KernelTraits::kFragRows;
  constexpr int kBlockM = KernelTraits::kBlockM;
  constexpr int kSubTileBytes = KernelTraits::kSubTileBytes;
  constexpr unsigned kMask = KernelTraits::kFullWarpMask;
  using RowFragment = typename KernelTraits::ScoreFragment;  // every product's rows

  // The scores and the values carry the cache's scale: the scores have it in the exponent's
  // scale already, the values get it with the normaliser.
  const float kv_scale = kv_scale_of<KernelTraits>(params);
  const float score_scale = params.softmax_scale * kv_scale;
  const float default_lse = piece.is_unsplit ? INFINITY : -INFINITY;
  float inv_sum[kFragRows], lse[kFragRows];
  CUTLASS_PRAGMA_UNROLL
  for (int h = 0; h < kFragRows; ++h) {
    float sum = row_sum[h];
    CUTLASS_PRAGMA_UNROLL
    for (int d = KernelTraits::kThreadsPerRow / 2; d >= 1; d /= 2) sum += shfl_xor(kMask, sum, d);
    // Only a row without keys sums to 0; any other holds its maximum's term 1, so lg2.approx
    // never sees a subnormal sum. A NaN sum stays NaN.
    const bool valid = sum != 0.0f;
    inv_sum[h] = (valid ? 1.0f / sum : 1.0f) * kv_scale;
    lse[h] =
        valid ? fmaf(row_max[h], score_scale, lg2_approx(sum) * KernelTraits::kLn2) : default_lse;
  }
  acc_o.for_each([&](auto& part) {
    using Fragment = typename std::remove_reference_t<decltype(part)>::Fragment;
    CUTLASS_PRAGMA_UNROLL
    for (int h = 0; h < kFragRows; ++h) {
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < Fragment::kCols; ++c) part.acc[Fragment::value(h, c)] *= inv_sum[h];
    }
  });

  const int lane = t % KernelTraits::kWarpSize;
  const int tile_rows = params.seqlen_q - m_block * kBlockM;
  const int first_row = m_block * kBlockM;
  std::uint8_t* staging = shared.out_staging();

  // Log-sum-exp of the thread's rows by the first of the threads that share them.
  const auto write_lse = [&](float* lse_row) {
    if (lane % KernelTraits::kThreadsPerRow == 0) {
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        const int row = RowFragment::row(t, h);
        if (row < tile_rows) lse_row[row] = lse[h];
      }
    }
  };

  if (piece.is_unsplit) {
    sync_threads();
    // Store i of a product writes the 16-byte row at the thread's coordinate i of its store
    // layout, from the four register pairs that the layout lays over it.
    acc_o.for_each([&](auto& part) {
      using Part = std::remove_reference_t<decltype(part)>;
      const auto store = typename Part::Store{}.get_slice(t);
      const auto store_coords = store.partition_D(cute::make_identity_tensor(
          typename Part::Fragment::TileShape{}));  // ((CPY,STORES),1,1) -> (m,n)
      const auto store_values = store.retile_S(cute::make_tensor(
          &part.acc[0], typename Part::Fragment::Registers{}));  // ((CPY,STORES),1,1)
      constexpr int kCpy = Part::kStoreValues;
      CUTLASS_PRAGMA_UNROLL
      for (int i = 0; i < Part::kStores; ++i) {
        const auto coord = store_coords(i * kCpy);
        std::uint8_t* row_address =
            staging +
            KernelTraits::tile_byte(cute::get<0>(coord), Part::kCol + cute::get<1>(coord));
        const auto word = [&](int r) {
          return pack_pair<T>(store_values(i * kCpy + 2 * r), store_values(i * kCpy + 2 * r + 1));
        };
        matrix_store_x4(row_address, word(0), word(1), word(2), word(3));
      }
    });
    sync_threads();
    if (warpgroup != 0) return;

    write_lse(static_cast<float*>(params.softmax_lse_ptr) +
              ((piece.b * params.num_heads + head) * params.seqlen_q + first_row));
    T* out = static_cast<T*>(params.o_ptr) + piece.b * params.o_batch_stride +
             first_row * params.o_row_stride + head * params.o_head_stride;
    // The loader's geometry: 8 threads per row, 16 bytes each, 16 rows per pass; the row's
    // swizzle is the same in every pass and sub-tile.
    const int copy_row = t / KernelTraits::kChunksPerRow;
    const int copy_col = t % KernelTraits::kChunksPerRow * KernelTraits::kChunkElems;
    const int copy_offset = KernelTraits::tile_byte(copy_row, copy_col);
    CUTLASS_PRAGMA_UNROLL
    for (int g = 0; g < KernelTraits::kLoadPasses; ++g) {
      const int row = copy_row + g * KernelTraits::kLoadRowsPerPass;
      if (row < tile_rows) {
        T* out_row = out + row * params.o_row_stride + copy_col;
        CUTLASS_PRAGMA_UNROLL
        for (int k = 0; k < KernelTraits::kOutSubTiles; ++k) {
          store_global_16(out_row + k * KernelTraits::kSubTileCols,
                          *reinterpret_cast<const uint4*>(
                              staging + copy_offset + k * kSubTileBytes +
                              g * KernelTraits::kLoadRowsPerPass * KernelTraits::kRowBytes));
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
  constexpr int kAccumPitch = KernelTraits::kAccumStagingPitch;
  constexpr int kAccumChunkFloats = KernelTraits::kAccumChunkFloats;
  const auto accum_offset = [&](int row, int col) {
    return row * kAccumPitch + col * static_cast<int>(sizeof(float));
  };
  acc_o.for_each([&](auto& part) {
    using Part = std::remove_reference_t<decltype(part)>;
    using Fragment = typename Part::Fragment;
    CUTLASS_PRAGMA_UNROLL
    for (int c = 0; c < Fragment::kCols; c += 2) {
      CUTLASS_PRAGMA_UNROLL
      for (int h = 0; h < kFragRows; ++h) {
        const int v = Fragment::value(h, c);  // and its column neighbour v + 1
        const int row = Fragment::row(t, h);
        const int col = Part::kCol + Fragment::col(t, v);
        *reinterpret_cast<float2*>(staging + accum_offset(row, col)) =
            float2{part.acc[v], part.acc[v + 1]};
      }
    }
  });
  sync_threads();
  if (warpgroup != 0) return;

  const int slot_row = (slot * params.num_heads + head) * params.seqlen_q + first_row;
  write_lse(static_cast<float*>(params.softmax_lse_accum_ptr) + slot_row);
  float* out_accum = static_cast<float*>(params.out_accum_ptr) + slot_row * params.d_v;
  const int copy_row = t / KernelTraits::kAccumCopyThreadsPerRow;
  const int copy_col = t % KernelTraits::kAccumCopyThreadsPerRow * kAccumChunkFloats;
  CUTLASS_PRAGMA_UNROLL
  for (int g = 0; g < KernelTraits::kAccumCopyPasses; ++g) {
    const int row = copy_row + g * KernelTraits::kAccumCopyRowsPerPass;
    if (row < tile_rows) {
      float* out_row = out_accum + std::int64_t{row} * params.d_v + copy_col;
      CUTLASS_PRAGMA_UNROLL
      for (int k = 0; k < KernelTraits::kOutSubTiles; ++k) {
        const int col = copy_col + k * KernelTraits::kSubTileCols;
        store_global_16(out_row + k * KernelTraits::kSubTileCols,
                        *reinterpret_cast<const uint4*>(staging + accum_offset(row, col)));
      }
    }
  }
}

}  // namespace decode_detail

template <typename KernelTraits, bool kIsCausal, typename SharedStorage>
VEXEL_GLOBAL void vexel_fwd_splitkv_mla_kernel(const FwdMlaParams params) {
  using namespace vexel::platform;
  using namespace vexel::decode_detail;
  using Pipeline = typename KernelTraits::Pipeline;
  constexpr int kBlockN = KernelTraits::kBlockN;
  constexpr int kFragRows = KernelTraits::kFragRows;

  const int m_block = static_cast<int>(block_idx().x);
  const int head = static_cast<int>(block_idx().y);
  const int partition = static_cast<int>(block_idx().z);
  const int* metadata = static_cast<const int*>(params.tile_scheduler_metadata_ptr) +
                        partition * kTileSchedulerMetaDataSize;
  const int4 range = *reinterpret_cast<const int4*>(metadata);
  const int begin_idx = range.x, end_idx = range.z;
  const int begin_n_split_idx = metadata[kBeginSplitField];
  // A violation is recorded, and the whole block leaves before it touches shared memory.
  if (!partition_passes_checks<kBlockN, KernelTraits::kScaledCodes>(params, partition, range,
                                                                    begin_n_split_idx)) {
    return;
  }
  // An empty partition.
  if (begin_idx >= params.batch_size || begin_idx > end_idx) return;

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(dynamic_shared_memory());
  const int tidx = static_cast<int>(thread_idx().x);
  // From lane 0, so that the compiler knows the role is uniform within each warp.
  const int warpgroup =
      shfl(KernelTraits::kFullWarpMask, tidx / KernelTraits::kWarpgroupThreads, 0);
  const int t = tidx % KernelTraits::kWarpgroupThreads;

  // Each warpgroup walks the partition's pieces in its own loop, so that nothing but the
  // partition lives across the two roles: their registers are laid out independently.
  const auto for_each_piece = [&](auto&& run) {
    for (int b = begin_idx; b <= end_idx; ++b) {
      const Piece piece = piece_of<kBlockN>(params, range, begin_n_split_idx, b);
      // The previous piece's epilogue is done with the shared storage.
      if (b > begin_idx) sync_threads();
      run(piece);
    }
  };
  // Each warpgroup's value columns, accumulated over the piece's blocks.
  const auto zeroed = [](auto& acc_o) {
    acc_o.for_each([](auto& part) {
      CUTLASS_PRAGMA_UNROLL
      for (int v = 0; v < std::remove_reference_t<decltype(part)>::kValues; ++v) {
        part.acc[v] = 0.0f;
      }
    });
  };
  if (warpgroup == 0) {
    for_each_piece([&](const Piece& piece) {
      typename KernelTraits::SoftmaxValues acc_o;
      zeroed(acc_o);
      float row_max[kFragRows], row_sum[kFragRows];
      softmax_and_multiply<KernelTraits, kIsCausal>(params, shared, piece, t, m_block, acc_o,
                                                    row_max, row_sum);
      shared.row_max_exchange()[t] = float2{row_max[0], row_max[1]};
      shared.row_sum_exchange()[t] = float2{row_sum[0], row_sum[1]};
      Pipeline::consumer_release_final();
      write_piece<KernelTraits>(params, shared, piece, warpgroup, t, m_block, head, acc_o, row_max,
                                row_sum);
    });
  } else {
    for_each_piece([&](const Piece& piece) {
      typename KernelTraits::LoaderValues acc_o;
      zeroed(acc_o);
      load_and_multiply<KernelTraits>(params, shared, piece, t, m_block, head, acc_o);
      Pipeline::producer_wait_final();
      const float2 max2 = shared.row_max_exchange()[t];
      const float2 sum2 = shared.row_sum_exchange()[t];
      const float row_max[kFragRows] = {max2.x, max2.y};
      const float row_sum[kFragRows] = {sum2.x, sum2.y};
      write_piece<KernelTraits>(params, shared, piece, warpgroup, t, m_block, head, acc_o, row_max,
                                row_sum);
    });
  }
}

}  // namespace vexel
