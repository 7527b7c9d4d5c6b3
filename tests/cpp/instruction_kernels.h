// Test kernels for the sm_90a instruction layer. The emulated tests launch them; the sm_90a
// compile check builds the same kernels with nvcc.
#pragma once

#include <cstdint>

#include "platform/device.h"
#include "platform/instructions.h"
#include "platform/pipeline.h"

namespace vexel::testing {

namespace plat = vexel::platform;

inline constexpr int kRows = 64;         // query rows = tokens of a block
inline constexpr int kHeadDim = 576;     // query/key elements per row
inline constexpr int kValueDim = 512;    // value columns
inline constexpr int kSubTileCols = 64;  // columns of a 64 x 64 sub-tile
inline constexpr int kSubTileBytes = 8192;
inline constexpr int kTileBytes = kHeadDim / kSubTileCols * kSubTileBytes;
inline constexpr int kChunkElems = 8;  // 16-bit elements per 16-byte chunk
inline constexpr int kChunkBytes = 16;
inline constexpr int kMmaK = 16;
inline constexpr int kKSteps = kHeadDim / kMmaK;   // 36
inline constexpr int kValueSteps = kRows / kMmaK;  // 4
inline constexpr int kWarpgroup = 128;
inline constexpr int kWarpgroupCols = 256;  // value columns per warpgroup
inline constexpr int kSubTilesPerWarpgroup = kWarpgroupCols / kSubTileCols;
inline constexpr int kAtomBytes = 1024;                 // 8 swizzled rows of 128 bytes
inline constexpr int kKStepBytesKMajor = 32;            // 16 elements along a row
inline constexpr int kKStepBytesMNMajor = kMmaK * 128;  // 16 rows
inline constexpr int kKStepsPerSubTile = kSubTileCols / kMmaK;
// The shared-memory MMA is m64n32k16: a block's 64 keys are two score halves of 32.
inline constexpr int kScoreCols = plat::kMma64x32Accumulators * kWarpgroup / kRows;
inline constexpr int kScoreHalves = kRows / kScoreCols;
inline constexpr int kScoreHalfBytes = kScoreCols / 8 * kAtomBytes;  // 8-row groups stacked
inline constexpr int kValueStepsPerHalf = kScoreCols / kMmaK;

// Byte offset of element (row, col) in a tile of 64 x 64 sub-tiles with the 128-byte swizzle.
VEXEL_HOST_DEVICE int swizzled_offset(int row, int col) {
  return col / kSubTileCols * kSubTileBytes + row * 128 +
         ((col % kSubTileCols / kChunkElems) ^ (row % 8)) * kChunkBytes + col % kChunkElems * 2;
}

// Row and column of accumulator value v of warpgroup thread t (the table of the hardware
// notes, written out independently of the emulator's CuTe layouts).
VEXEL_HOST_DEVICE int accumulator_row(int t, int v) {
  return 16 * (t / 32) + t % 32 / 4 + 8 * (v % 4 / 2);
}
VEXEL_HOST_DEVICE int accumulator_col(int t, int v) { return 8 * (v / 4) + 2 * (t % 4) + v % 2; }

struct ProductParams {
  const void* q;  // 64 x 576 T, row-major
  const void* k;  // 64 x 576 T, row-major; values are its first 512 columns
  float* s;       // per warpgroup: 64 x 64 scores, both halves
  float* o;       // 64 x 512 outputs
};

// S = Q K^T on the 64x32x16 shared-memory MMA, 36 k-steps for each half of the keys, one group
// per half; then each warpgroup rounds its S fragments to T as the A operand of
// O[:, 256 w ...] = P V on the 64x256x16 register MMA.
template <class T>
VEXEL_GLOBAL void product_kernel(ProductParams p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  unsigned char* q_tile = smem;
  unsigned char* k_tile = smem + kTileBytes;
  const int tid = static_cast<int>(plat::thread_idx().x);
  const int nthreads = static_cast<int>(plat::block_dim().x);
  constexpr int kChunksPerRow = kHeadDim / kChunkElems;
  for (int c = tid; c < kRows * kChunksPerRow; c += nthreads) {
    const int row = c / kChunksPerRow, col = c % kChunksPerRow * kChunkElems;
    const int src = (row * kHeadDim + col) * 2;
    plat::async_copy_16(q_tile + swizzled_offset(row, col),
                        static_cast<const unsigned char*>(p.q) + src, true);
    plat::async_copy_16(k_tile + swizzled_offset(row, col),
                        static_cast<const unsigned char*>(p.k) + src, true);
  }
  plat::async_copy_commit();
  plat::async_copy_wait<0>();
  plat::fence_async_shared();
  plat::sync_threads();

  const int wg = tid / kWarpgroup, t = tid % kWarpgroup;
  const std::uint32_t q_addr = plat::shared_address(q_tile);
  const std::uint32_t k_addr = plat::shared_address(k_tile);
  float s[kScoreHalves][plat::kMma64x32Accumulators];
  for (auto& half : s) plat::fence_operand(half);
  plat::warpgroup_fence();
  for (int h = 0; h < kScoreHalves; ++h) {
    for (int step = 0; step < kKSteps; ++step) {
      const std::uint32_t offset =
          step / kKStepsPerSubTile * kSubTileBytes + step % kKStepsPerSubTile * kKStepBytesKMajor;
      const std::uint64_t da =
          plat::make_sw128_desc(q_addr + offset, plat::kSw128KMajorLeadingByteOffset, kAtomBytes);
      const std::uint64_t db = plat::make_sw128_desc(
          k_addr + h * kScoreHalfBytes + offset, plat::kSw128KMajorLeadingByteOffset, kAtomBytes);
      plat::mma_64x32x16_ss<T, plat::Major::K, plat::Major::K>(
          da, db, s[h], step == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
    }
    plat::warpgroup_commit();
  }
  plat::warpgroup_wait<0>();
  for (int h = 0; h < kScoreHalves; ++h) {
    plat::fence_operand(s[h]);
    for (int v = 0; v < plat::kMma64x32Accumulators; ++v) {
      p.s[wg * kRows * kRows + accumulator_row(t, v) * kRows + h * kScoreCols +
          accumulator_col(t, v)] = s[h][v];
    }
  }

  // Columns 16k .. 16k + 15 of a score half, packed in register order, are the A fragment of
  // its k-step k.
  std::uint32_t a[kValueSteps][plat::kMmaRegisterA];
  for (int k = 0; k < kValueSteps; ++k) {
    const float* half = s[k / kValueStepsPerHalf];
    constexpr int kAValues = 2 * plat::kMmaRegisterA;  // two 16-bit values per register
    const int first = k % kValueStepsPerHalf * kAValues;
    for (int j = 0; j < plat::kMmaRegisterA; ++j)
      a[k][j] = plat::pack_pair<T>(half[first + 2 * j], half[first + 2 * j + 1]);
  }
  float o[plat::kMma64x256Accumulators];
  const std::uint32_t v_addr = k_addr + wg * kSubTilesPerWarpgroup * kSubTileBytes;
  plat::fence_operand(o);
  plat::warpgroup_fence();
  for (int k = 0; k < kValueSteps; ++k) {
    const std::uint64_t db =
        plat::make_sw128_desc(v_addr + k * kKStepBytesMNMajor, kSubTileBytes, kAtomBytes);
    plat::mma_64x256x16_rs<T, plat::Major::MN>(a[k], db, o,
                                               k == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
  }
  plat::warpgroup_commit();
  plat::warpgroup_wait<0>();
  plat::fence_operand(o);
  for (int v = 0; v < plat::kMma64x256Accumulators; ++v) {
    p.o[accumulator_row(t, v) * kValueDim + wg * kWarpgroupCols + accumulator_col(t, v)] = o[v];
  }
}

// Element pair (row, 2 c / 2) of the register A operand of an m64k16 step, register j of
// warpgroup thread t (the hardware notes' table, written out independently).
VEXEL_HOST_DEVICE int register_a_row(int t, int j) {
  return 16 * (t / 32) + t % 32 / 4 + 8 * (j % 2);
}
VEXEL_HOST_DEVICE int register_a_col(int t, int j) { return 2 * (t % 4) + 8 * (j / 2); }

// The register forms of the decode kernel's other products, on one warpgroup: S = Q K^T for the
// first 32 keys with the query from registers (m64n32k16, the keys K-major in shared memory),
// 36 k-steps in one group; then O[:, 0..N) = P V over those keys (m64nNk16), P the scores rounded
// to T. Q's registers are read straight from global memory by the table above.
template <class T, int N>
VEXEL_GLOBAL void register_product_kernel(ProductParams p) {
  unsigned char* k_tile = plat::dynamic_shared_memory();
  const int t = static_cast<int>(plat::thread_idx().x);
  constexpr int kChunksPerRow = kHeadDim / kChunkElems;
  for (int c = t; c < kRows * kChunksPerRow; c += kWarpgroup) {
    const int row = c / kChunksPerRow, col = c % kChunksPerRow * kChunkElems;
    plat::async_copy_16(k_tile + swizzled_offset(row, col),
                        static_cast<const unsigned char*>(p.k) + (row * kHeadDim + col) * 2, true);
  }
  plat::async_copy_commit();
  plat::async_copy_wait<0>();
  plat::fence_async_shared();
  plat::sync_threads();

  const auto* q = static_cast<const std::uint32_t*>(p.q);  // pairs of T
  std::uint32_t a[kKSteps][plat::kMmaRegisterA];
  for (int step = 0; step < kKSteps; ++step) {
    for (int j = 0; j < plat::kMmaRegisterA; ++j) {
      a[step][j] = q[(register_a_row(t, j) * kHeadDim + step * kMmaK + register_a_col(t, j)) / 2];
    }
  }
  const std::uint32_t k_addr = plat::shared_address(k_tile);
  float s[plat::kMma64x32Accumulators];
  plat::fence_operand(s);
  plat::warpgroup_fence();
  for (int step = 0; step < kKSteps; ++step) {
    const std::uint32_t offset =
        step / kKStepsPerSubTile * kSubTileBytes + step % kKStepsPerSubTile * kKStepBytesKMajor;
    const std::uint64_t db =
        plat::make_sw128_desc(k_addr + offset, plat::kSw128KMajorLeadingByteOffset, kAtomBytes);
    plat::mma_64xNx16_rs<kScoreCols, T, plat::Major::K>(
        a[step], db, s, step == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
  }
  plat::warpgroup_commit();
  plat::warpgroup_wait<0>();
  plat::fence_operand(s);
  for (int v = 0; v < plat::kMma64x32Accumulators; ++v) {
    p.s[accumulator_row(t, v) * kRows + accumulator_col(t, v)] = s[v];
  }

  std::uint32_t pa[kValueStepsPerHalf][plat::kMmaRegisterA];
  for (int k = 0; k < kValueStepsPerHalf; ++k) {
    for (int j = 0; j < plat::kMmaRegisterA; ++j) {
      pa[k][j] = plat::pack_pair<T>(s[k * 2 * plat::kMmaRegisterA + 2 * j],
                                    s[k * 2 * plat::kMmaRegisterA + 2 * j + 1]);
    }
  }
  float o[plat::kMma64xNAccumulators<N>];
  plat::fence_operand(o);
  plat::warpgroup_fence();
  for (int k = 0; k < kValueStepsPerHalf; ++k) {
    const std::uint64_t db =
        plat::make_sw128_desc(k_addr + k * kKStepBytesMNMajor, kSubTileBytes, kAtomBytes);
    plat::mma_64xNx16_rs<N, T, plat::Major::MN>(
        pa[k], db, o, k == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
  }
  plat::warpgroup_commit();
  plat::warpgroup_wait<0>();
  plat::fence_operand(o);
  for (int v = 0; v < plat::kMma64xNAccumulators<N>; ++v) {
    p.o[accumulator_row(t, v) * kValueDim + accumulator_col(t, v)] = o[v];
  }
}

struct OperandParams {
  const unsigned char* image;  // shared-memory image: A tile, then B tile
  int image_bytes;
  std::uint64_t desc_a, desc_b;
  float* d;  // 64 x kScoreCols
};

// One 64x32x16 MMA over operand tiles laid out by the host (any canonical layout).
template <plat::Major kMajorA, plat::Major kMajorB>
VEXEL_GLOBAL void operand_layout_kernel(OperandParams p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const int t = static_cast<int>(plat::thread_idx().x);
  for (int c = t; c < p.image_bytes / kChunkBytes; c += kWarpgroup) {
    plat::async_copy_16(smem + c * kChunkBytes, p.image + c * kChunkBytes, true);
  }
  plat::async_copy_wait<0>();
  plat::fence_async_shared();
  plat::sync_threads();
  float d[plat::kMma64x32Accumulators];
  plat::warpgroup_fence();
  plat::mma_64x32x16_ss<cutlass::bfloat16_t, kMajorA, kMajorB>(p.desc_a, p.desc_b, d,
                                                               plat::ScaleOut::Zero);
  plat::warpgroup_commit();
  plat::warpgroup_wait<0>();
  plat::fence_operand(d);
  for (int v = 0; v < plat::kMma64x32Accumulators; ++v) {
    p.d[accumulator_row(t, v) * kScoreCols + accumulator_col(t, v)] = d[v];
  }
}

inline constexpr int kCopyStages = 3;  // before any wait, after wait_group 1, after wait_all

struct CopyParams {
  const std::uint32_t* src;  // two 16-byte chunks per thread
  std::uint32_t* seen;       // per stage and thread: the first word of each of its two chunks
};

// Each thread copies two chunks in two groups (the second without the L2 hint) over shared
// memory holding its own marks, then zero-fills the first chunk in a group it leaves open, and
// records what it sees at each stage.
VEXEL_GLOBAL void async_copy_kernel(CopyParams p) {
  constexpr int kWords = kChunkBytes / 4;
  auto* smem = reinterpret_cast<std::uint32_t*>(plat::dynamic_shared_memory());
  const int t = static_cast<int>(plat::thread_idx().x);
  const int n = static_cast<int>(plat::block_dim().x);
  std::uint32_t* mine[2] = {smem + (2 * t) * kWords, smem + (2 * t + 1) * kWords};
  for (int c = 0; c < 2; ++c)
    for (int w = 0; w < kWords; ++w) mine[c][w] = 0xdead0000u + static_cast<std::uint32_t>(t);
  const auto record = [&](int stage) {
    for (int c = 0; c < 2; ++c) p.seen[(stage * n + t) * 2 + c] = mine[c][0];
  };
  plat::async_copy_16(mine[0], p.src + (2 * t) * kWords, true);
  plat::async_copy_commit();
  plat::async_copy_16_exact(mine[1], p.src + (2 * t + 1) * kWords, true);
  plat::async_copy_commit();
  record(0);
  plat::async_copy_wait<1>();
  record(1);
  plat::async_copy_16(mine[0], p.src, false);
  plat::async_copy_wait<0>();
  record(2);
}

struct StoreParams {
  std::uint16_t* out;  // the 32 rows of 8 elements, in address order
};

// Lane l names row slot perm(l) and holds the codes 8 l + 2 r + h in half h of register r.
VEXEL_HOST_DEVICE int store_slot(int lane) { return (lane * 7 + 3) % 32; }

VEXEL_GLOBAL void matrix_store_kernel(StoreParams p) {
  auto* smem = plat::dynamic_shared_memory();
  const int l = static_cast<int>(plat::thread_idx().x);
  std::uint32_t r[4];
  for (int i = 0; i < 4; ++i)
    r[i] = static_cast<std::uint32_t>(8 * l + 2 * i) | static_cast<std::uint32_t>(8 * l + 2 * i + 1)
                                                           << 16;
  plat::matrix_store_x4(smem + store_slot(l) * kChunkBytes, r[0], r[1], r[2], r[3]);
  plat::sync_warp(0xffffffffu);
  const auto* words = reinterpret_cast<const std::uint16_t*>(smem);
  for (int i = 0; i < kChunkElems; ++i) p.out[l * kChunkElems + i] = words[l * kChunkElems + i];
}

inline constexpr unsigned kFullBarrier = 1;   // data written, ids of the hand-over
inline constexpr unsigned kEmptyBarrier = 2;  // data read
inline constexpr int kHandOverRounds = 8;

struct HandOverParams {
  int* out;           // per round and consumer thread
  int skipped_round;  // the producer leaves out this round's arrival (-1: none)
};

// Warpgroup 1 produces, warpgroup 0 consumes: the consumer runs first on the emulator, so only
// the barrier keeps it from reading the previous round.
VEXEL_GLOBAL void hand_over_kernel(HandOverParams p) {
  auto* cells = reinterpret_cast<int*>(plat::dynamic_shared_memory());
  const int tid = static_cast<int>(plat::thread_idx().x);
  const int t = tid % kWarpgroup;
  constexpr unsigned kBoth = 2 * kWarpgroup;
  if (tid < kWarpgroup) cells[t] = -1;
  plat::sync_threads();
  for (int round = 0; round < kHandOverRounds; ++round) {
    if (tid >= kWarpgroup) {
      if (round > 0) plat::named_barrier_sync(kEmptyBarrier, kBoth);
      cells[kWarpgroup - 1 - t] = round * 1000 + t;
      if (round != p.skipped_round) plat::named_barrier_arrive(kFullBarrier, kBoth);
    } else {
      plat::named_barrier_sync(kFullBarrier, kBoth);
      p.out[round * kWarpgroup + t] = cells[t];
      plat::named_barrier_arrive(kEmptyBarrier, kBoth);
    }
  }
}

inline constexpr int kPipelineBlocks = 7;
inline constexpr int kPipelineChunkInts = 4;  // one 16-byte async copy per producer thread
inline constexpr int kPipelineBlockInts = kWarpgroup * kPipelineChunkInts;
using TestPipeline = plat::BlockPipeline<4, kWarpgroup>;

struct PipelineParams {
  const int* in;  // kPipelineBlocks blocks of kPipelineBlockInts
  int* out;       // per block and consumer thread, then the consumer's totals
};

// The decode kernel's hand-over over blocks 6 down to 0: warpgroup 1 keeps two blocks in
// flight behind the two warpgroup 0 holds; warpgroup 0 waits for block j - 1 before it sums a
// chunk of block j that another producer thread copied, hands the sums back (in a buffer per
// parity) and frees block j + 1; the totals go at the end.
VEXEL_GLOBAL void pipeline_kernel(PipelineParams p) {
  auto* stages = reinterpret_cast<int (*)[kPipelineBlockInts]>(plat::dynamic_shared_memory());
  int (*sums)[kWarpgroup] = reinterpret_cast<int (*)[kWarpgroup]>(stages + TestPipeline::kStages);
  int* totals = sums[2];
  const int tid = static_cast<int>(plat::thread_idx().x);
  const int t = tid % kWarpgroup;
  const TestPipeline pipe{0, kPipelineBlocks};
  if (tid >= kWarpgroup) {
    const auto load = [&](int j) {
      plat::async_copy_16(&stages[TestPipeline::stage(j)][t * kPipelineChunkInts],
                          p.in + j * kPipelineBlockInts + t * kPipelineChunkInts, true);
      TestPipeline::producer_commit();
    };
    for (int j = pipe.top(); j > pipe.top() - pipe.first_loads(); --j) load(j);
    pipe.producer_publish(pipe.top());
    for (int j = pipe.top(); j >= pipe.begin; --j) {
      if (j - 1 >= pipe.begin) pipe.producer_publish(j - 1);
      const int next = TestPipeline::load_in_iteration(j);
      if (next >= pipe.begin) {
        pipe.producer_acquire(next);
        load(next);
      }
      TestPipeline::producer_wait_results(j);
      p.out[j * kWarpgroup + t] = sums[TestPipeline::parity(j)][t];
    }
    TestPipeline::producer_wait_final();
    p.out[kPipelineBlocks * kWarpgroup + t] = totals[t];
  } else {
    int total = 0;
    TestPipeline::consumer_wait(pipe.top());
    for (int j = pipe.top(); j >= pipe.begin; --j) {
      if (j - 1 >= pipe.begin) TestPipeline::consumer_wait(j - 1);
      const int* chunk = &stages[TestPipeline::stage(j)][(kWarpgroup - 1 - t) * kPipelineChunkInts];
      int sum = 0;
      for (int i = 0; i < kPipelineChunkInts; ++i) sum += chunk[i];
      sums[TestPipeline::parity(j)][t] = sum;
      total += sum;
      TestPipeline::consumer_release_results(j);
      pipe.consumer_release(j + 1);
    }
    totals[t] = total;
    TestPipeline::consumer_release_final();
  }
}

// Misuses that the emulator must report.
enum class Misuse {
  partial_warpgroup,
  differing_descriptor,
  missing_fence,
  partial_matrix_store,
  unfenced_copy,
  fence_after_issue,        // thread 0 copies the operands; its proxy fence comes after its issue
  unaligned_bulk_prefetch,  // a record-sized prefetch 8 bytes past a 16-byte boundary
};

struct MisuseParams {
  Misuse which;
  const unsigned char* src;
};

VEXEL_GLOBAL void misuse_kernel(MisuseParams p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const int t = static_cast<int>(plat::thread_idx().x);
  if (p.which == Misuse::partial_matrix_store) {
    if (t % 32 == 31) return;
    plat::matrix_store_x4(smem + (t % 32) * kChunkBytes, 0, 0, 0, 0);
    return;
  }
  if (p.which == Misuse::unaligned_bulk_prefetch) {
    if (t == 0) plat::prefetch_l2_bytes(p.src + 8, 656);
    return;
  }
  if (p.which == Misuse::partial_warpgroup && t >= kWarpgroup / 2) return;
  // One copier, so that its fence is too late whichever thread of the warpgroup issues last.
  const int copiers = p.which == Misuse::fence_after_issue ? 1 : kWarpgroup;
  for (int c = t; t < copiers && c < 2 * kSubTileBytes / kChunkBytes; c += copiers) {
    plat::async_copy_16(smem + c * kChunkBytes, p.src + c * kChunkBytes, true);
  }
  plat::async_copy_wait<0>();
  const bool fence_first = p.which != Misuse::unfenced_copy && p.which != Misuse::fence_after_issue;
  if (fence_first) plat::fence_async_shared();
  plat::sync_threads();
  const std::uint32_t base = plat::shared_address(smem);
  const std::uint32_t b_offset =
      p.which == Misuse::differing_descriptor && t == 77 ? kKStepBytesKMajor : 0;
  const std::uint64_t da =
      plat::make_sw128_desc(base, plat::kSw128KMajorLeadingByteOffset, kAtomBytes);
  const std::uint64_t db = plat::make_sw128_desc(base + kSubTileBytes + b_offset,
                                                 plat::kSw128KMajorLeadingByteOffset, kAtomBytes);
  float d[plat::kMma64x32Accumulators];
  if (p.which != Misuse::missing_fence) plat::warpgroup_fence();
  plat::mma_64x32x16_ss<cutlass::bfloat16_t, plat::Major::K, plat::Major::K>(da, db, d,
                                                                             plat::ScaleOut::Zero);
  plat::warpgroup_commit();
  if (p.which == Misuse::fence_after_issue) plat::fence_async_shared();
  plat::warpgroup_wait<0>();
}

}  // namespace vexel::testing
