// Compile-time configuration of the split-KV decode kernel and its shared storage.
#pragma once

#include <vector_types.h>

#include <cstddef>
#include <cstdint>

#include <cute/layout.hpp>
#include <cute/swizzle_layout.hpp>

#include "platform/instructions.h"
#include "platform/pipeline.h"
#include "platform/smem_desc.h"
#include "vexel_mla/vexel_fwd_mla.h"

namespace vexel {

// Bytes of SharedStorageMLA, the dynamic shared memory every decode block reserves.
inline constexpr int MlaSharedStorageBytes = 230400;

}  // namespace vexel

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_>
struct Vexel_fwd_kernel_traits_mla {
  using Element = Element_;

  static constexpr int kHeadDim = kHeadDim_;    // query/key channels
  static constexpr int kHeadDimV = kHeadDimV_;  // value/output channels
  static constexpr int kBlockM = kBlockM_;      // query rows per thread block
  static constexpr int kBlockN = kBlockN_;      // cache tokens per block, one page
  static constexpr int kNWarps = kNWarps_;

  static constexpr int kWarpSize = vexel::platform::kWarpSize;
  static constexpr unsigned kFullWarpMask = vexel::platform::kFullWarpMask;
  static constexpr int kNThreads = kNWarps * kWarpSize;
  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNWarpgroups = kNThreads / kWarpgroupThreads;

  // Tiles are 64 x 64 sub-tiles of 128-byte rows with the 128-byte swizzle, K-major for the
  // score product; the value product reads the first sub-tiles of a cache block MN-major.
  static constexpr int kRowBytes = vexel::platform::kSw128RowBytes;
  static constexpr int kSwizzleRows = vexel::platform::kSw128AtomBytes / kRowBytes;
  static constexpr int kSubTileCols = kRowBytes / static_cast<int>(sizeof(Element));
  static constexpr int kSubTileRows = kBlockN;
  static constexpr int kSubTileBytes = kSubTileRows * kRowBytes;
  static constexpr int kNumSubTiles = kHeadDim / kSubTileCols;
  static constexpr int kTileBytes = kNumSubTiles * kSubTileBytes;
  static constexpr int kChunkBytes = 16;  // one async copy, one swizzle unit
  static constexpr int kChunkElems = kChunkBytes / static_cast<int>(sizeof(Element));
  static constexpr int kChunksPerRow = kRowBytes / kChunkBytes;
  // The 128-byte swizzle atom, 8 rows of one 128-byte row each whose 16-byte chunks are
  // permuted by the row (chunk c of row r at c ^ r mod 8), tiled down the rows and then across
  // the sub-tiles: the shared layout of the query tile, a cache block and the staged output.
  using SwizzleAtom = decltype(cute::composition(
      cute::Swizzle<3, 3, 3>{},
      cute::Layout<cute::Shape<cute::_8, cute::Int<kSubTileCols>>,
                   cute::Stride<cute::Int<kSubTileCols>, cute::_1>>{}));  // (8,SUB_COLS)
  using SmemLayoutTile = decltype(cute::tile_to_shape(
      SwizzleAtom{},
      cute::Shape<cute::Int<kSubTileRows>, cute::Int<kHeadDim>>{}));  // (BLK_N,HEAD_DIM)

  // Warpgroup MMA steps.
  static constexpr int kMmaK = 16;
  static constexpr int kScoreSteps = kHeadDim / kMmaK;
  static constexpr int kStepsPerSubTile = kSubTileCols / kMmaK;
  static constexpr int kScoreStepBytes = kMmaK * static_cast<int>(sizeof(Element));
  static constexpr int kValueSteps = kBlockN / kMmaK;
  static constexpr int kValueStepBytes = kMmaK * kRowBytes;
  static constexpr int kWarpgroupCols = kHeadDimV / kNWarpgroups;
  static constexpr int kValueSubTilesPerWarpgroup = kWarpgroupCols / kSubTileCols;

  // Accumulator fragments: a thread holds rows r and r + kFragRowOffset of its warp's 16 rows,
  // two adjacent columns of every 8-column group, 4 values per group.
  static constexpr int kRowsPerWarp = 16;
  static constexpr int kFragRowOffset = 8;
  static constexpr int kThreadsPerRow = 4;
  static constexpr int kFragCols = 8;
  static constexpr int kValuesPerGroup = 4;
  static constexpr int kFragRows = 2;
  static constexpr int kScoreValues = vexel::platform::kMma64x64Accumulators;
  static constexpr int kOutValues = vexel::platform::kMma64x256Accumulators;
  static constexpr int kScoreGroups = kBlockN / kFragCols;
  static constexpr int kOutGroups = kWarpgroupCols / kFragCols;
  static constexpr int kProbWords = kScoreValues / 2;  // two 16-bit probabilities per word
  static constexpr int kRegisterA = vexel::platform::kMmaRegisterA;

  // Loader: 8 threads per tile row, 16 rows per pass.
  static constexpr int kLoadRowsPerPass = kWarpgroupThreads / kChunksPerRow;
  static constexpr int kLoadPasses = kBlockN / kLoadRowsPerPass;

  // Epilogue: 16-bit output staged as the value sub-tiles; fp32 split rows of 512 floats.
  static constexpr int kOutSubTiles = kHeadDimV / kSubTileCols;
  static constexpr int kStoreMatrices = 4;  // 8 x 8 matrices per matrix store
  static constexpr int kStoreGroups = 2;    // column groups per matrix store
  static constexpr int kStoreLanesPerMatrix = 8;
  static constexpr int kAccumRowBytes = kHeadDimV * static_cast<int>(sizeof(float));
  static constexpr int kAccumStagingPitch = kAccumRowBytes + kChunkBytes;
  static constexpr int kAccumChunkFloats = kChunkBytes / static_cast<int>(sizeof(float));
  static constexpr int kAccumCopyThreadsPerRow = kSubTileCols / kAccumChunkFloats;
  static constexpr int kAccumCopyRowsPerPass = kWarpgroupThreads / kAccumCopyThreadsPerRow;
  static constexpr int kAccumCopyPasses = kBlockM / kAccumCopyRowsPerPass;

  // Cache blocks go from warpgroup 1 (producer) to warpgroup 0 (consumer) through two
  // buffers, one block ahead of the compute; warpgroup 0 hands back the probabilities of each
  // block and the row statistics of the piece.
  using Pipeline = vexel::platform::BlockPipeline</*kStages=*/2, kWarpgroupThreads>;

  // Fast-math limits: ex2/lg2 flush subnormals, so the kernel rescales around them.
  static constexpr float kMinNormalExponent = -126.0f;
  static constexpr float kMinNormal = 1.17549435e-38f;
  static constexpr float kSubnormalScale = 16777216.0f;  // 2^24
  static constexpr float kSubnormalScaleLog2 = 24.0f;
  static constexpr float kLn2 = 0.693147182f;

  static_assert(kNWarpgroups == 2, "one loader/value warpgroup and one softmax/value warpgroup");
  static_assert(kBlockM == kSubTileRows && kBlockN == kSubTileRows, "square 64-row sub-tiles");
  static_assert(kHeadDim % kSubTileCols == 0 && kHeadDimV % (kNWarpgroups * kSubTileCols) == 0);
  static_assert(kBlockM == kRowsPerWarp * (kWarpgroupThreads / kWarpSize), "MMA's 64 rows");
  static_assert(kScoreValues == kBlockN * kBlockM / kWarpgroupThreads, "m64n64 fragment");
  static_assert(kOutValues == kWarpgroupCols * kBlockM / kWarpgroupThreads, "m64n256 fragment");
  static_assert(kProbWords == kValueSteps * kRegisterA, "probabilities are the value A operand");
  static_assert(kChunksPerRow == kSwizzleRows, "the swizzle permutes the chunks of a row");
  static_assert(cute::cosize(SmemLayoutTile{}) == kTileBytes / static_cast<int>(sizeof(Element)),
                "sub-tiles follow each other");
  static_assert(kChunkElems == 1 << 3 && kSwizzleRows == 1 << 3 && kSubTileCols == 1 << 6,
                "Swizzle<3, 3, 3>: chunks of 8 elements, 8 rows of 64 elements");
};

// The decode kernel's dynamic shared memory. Every tile starts on a 1024-byte boundary, so
// the swizzle is a function of the absolute address, as the MMA applies it.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Traits = Kernel_traits;
  static constexpr std::size_t kAlign = vexel::platform::kSw128AtomBytes;

  alignas(kAlign) std::uint8_t q_tile[Traits::kTileBytes];
  alignas(kAlign) std::uint8_t kv_tiles[Traits::Pipeline::kStages][Traits::kTileBytes];
  // Slot k, entry t: the four probabilities of warpgroup thread t's column group k.
  uint2 p_exchange[Traits::kScoreGroups][Traits::kWarpgroupThreads];
  // Entry t: the rescale factors of warpgroup thread t's two rows.
  float2 row_scale_exchange[Traits::kWarpgroupThreads];

  // Overlays used once the block loop of a piece is over: warpgroup 0's row statistics at the
  // start of q_tile, and the output tile on its way to global memory after them.
  static constexpr int kRowStatsBytes =
      2 * Traits::kWarpgroupThreads * static_cast<int>(sizeof(float2));
  static constexpr int kOutStagingOffset = kRowStatsBytes;

  VEXEL_HOST_DEVICE float2* row_max_exchange() { return reinterpret_cast<float2*>(q_tile); }
  VEXEL_HOST_DEVICE float2* row_sum_exchange() {
    return reinterpret_cast<float2*>(q_tile) + Traits::kWarpgroupThreads;
  }
  VEXEL_HOST_DEVICE std::uint8_t* out_staging() { return q_tile + kOutStagingOffset; }
};

namespace vexel::detail {

// Layout checks of a storage type, instantiated by the launcher.
template <typename Storage>
constexpr bool check_shared_storage() {
  using Traits = typename Storage::Traits;
  constexpr std::size_t kAlign = Storage::kAlign;
  static_assert(offsetof(Storage, q_tile) == 0);
  static_assert(offsetof(Storage, kv_tiles) == Traits::kTileBytes);
  static_assert(offsetof(Storage, kv_tiles) % kAlign == 0 && Traits::kTileBytes % kAlign == 0);
  static_assert(offsetof(Storage, p_exchange) == 3 * Traits::kTileBytes);
  static_assert(offsetof(Storage, row_scale_exchange) ==
                offsetof(Storage, p_exchange) + sizeof(Storage::p_exchange));
  static_assert(sizeof(Storage) == MlaSharedStorageBytes);
  static_assert(Storage::kOutStagingOffset % kAlign == 0, "staged sub-tiles keep the swizzle");
  static_assert(
      Storage::kOutStagingOffset + Traits::kBlockM * Traits::kAccumStagingPitch <= sizeof(Storage),
      "the fp32 split tile fits behind the row statistics");
  return true;
}

}  // namespace vexel::detail
