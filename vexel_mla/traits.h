// Compile-time configuration of the split-KV decode kernel and its shared storage.
#pragma once

#include <vector_types.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

// CuTe's tensors before its atoms, which build on them.
#include <cute/tensor.hpp>

#include <cute/atom/copy_atom.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/layout.hpp>
#include <cute/swizzle_layout.hpp>

#include "platform/instructions.h"
#include "platform/pipeline.h"
#include "platform/smem_desc.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/fp8_record.h"

namespace vexel {

// Bytes of SharedStorageMla, the dynamic shared memory every decode block reserves; the sparse
// decode's holds the slices' row masks too, which takes the storage to the opt-in maximum.
inline constexpr int kMlaSharedStorageBytes = 231424;
inline constexpr int kMlaSparseSharedStorageBytes = 232448;

namespace detail {
// A cache format's element, and whether its rows are gathered by slot.
template <typename Cache>
struct CacheFormat {
  using Element = Cache;
  static constexpr bool kGathered = false;
};
template <typename T>
struct CacheFormat<GatheredRows<T>> {
  using Element = T;
  static constexpr bool kGathered = true;
};
template <>
struct CacheFormat<GatheredRecords> {
  using Element = std::uint8_t;
  static constexpr bool kGathered = true;
};
}  // namespace detail

// A thread's accumulator fragment of a warpgroup MMA, read from the MMA's CuTe traits.
template <class MmaOp>
struct AccumulatorFragment {
  using Traits = cute::MMA_Traits<MmaOp>;
  using CLayout = typename Traits::CLayout;  // (THR,VAL) -> m + M n
  using TileShape = decltype(cute::select<0, 1>(typename Traits::Shape_MNK{}));  // (M,N)
  // (THR,VAL) -> (m,n)
  using Coords = decltype(cute::composition(cute::make_identity_layout(TileShape{}), CLayout{}));
  // The registers in CuTe's fragment order, (MMA_V,MMA_M,MMA_N) -> register.
  using Registers = decltype(cute::make_layout(
      cute::make_shape(cute::shape<1>(CLayout{}), cute::_1{}, cute::_1{})));
  // A thread's values by row and column: value mode 1 steps the rows, modes 0 and 2 the
  // columns, (ROWS,(PAIR,GROUPS)) -> register.
  using Values = decltype(cute::make_layout(cute::shape<1>(CLayout{})));
  using RowCol = decltype(cute::make_layout(
      cute::layout<1>(Values{}),
      cute::make_layout(cute::layout<0>(Values{}), cute::layout<2>(Values{}))));

  static constexpr int kValues = cute::size(Values{});
  static constexpr int kRows = cute::size<0>(RowCol{});
  static constexpr int kCols = cute::size<1>(RowCol{});
  // The threads that share a row: the innermost thread mode, which steps the columns.
  static constexpr int kThreadsPerRow = cute::size<0, 0>(CLayout{});

  // Register of the thread's row h, column c.
  static VEXEL_HOST_DEVICE constexpr int value(int h, int c) { return RowCol{}(h, c); }
  // Tile row of the thread's row h, and tile column of its register v.
  static VEXEL_HOST_DEVICE constexpr int row(int t, int h) {
    return cute::get<0>(Coords{}(t, value(h, 0)));
  }
  static VEXEL_HOST_DEVICE constexpr int col(int t, int v) { return cute::get<1>(Coords{}(t, v)); }

  // What the kernel relies on: rows and columns are separate value modes, adjacent columns are
  // adjacent registers, and the first threads of the layout share a row.
  static constexpr bool check() {
    for (int h = 0; h < kRows; ++h) {
      for (int c = 0; c < kCols; ++c) {
        if (row(0, h) != cute::get<0>(Coords{}(0, value(h, c)))) return false;
        if (col(0, value(h, c)) != col(0, value(0, c))) return false;
        if (c % 2 == 1 && (value(h, c) != value(h, c - 1) + 1 ||
                           col(0, value(h, c)) != col(0, value(h, c - 1)) + 1)) {
          return false;
        }
      }
    }
    for (int t = 1; t < kThreadsPerRow; ++t) {
      if (row(t, 0) != row(0, 0)) return false;
    }
    return row(kThreadsPerRow, 0) != row(0, 0);
  }
  static_assert(check(), "an accumulator layout of rows and column pairs");
};

// One register-form value product of a warpgroup: output columns [kCol, kCol + N) of the
// tile, their accumulators, and the 8x8 matrix stores the epilogue lays over them.
template <typename Element, int N, int kCol_>
struct ValuePart {
  using MmaOp = typename vexel::platform::MmaOps<Element, vexel::platform::Major::K,
                                                 vexel::platform::Major::MN>::template RS<N>;
  using Fragment = vexel::AccumulatorFragment<MmaOp>;  // (BLK_M,N)
  static constexpr int kN = N;
  static constexpr int kCol = kCol_;
  static constexpr int kValues = Fragment::kValues;
  // (CPY,STORES) per thread, each store 8 values of one 16-byte row: a register of two for each
  // of its four 8 x 8 matrices.
  using Store = decltype(cute::make_tiled_copy_C(
      cute::Copy_Atom<cute::SM90_U32x4_STSM_N, Element>{}, cute::make_tiled_mma(MmaOp{})));
  static constexpr int kStoreValues = Store::AtomNumVal::value;
  static constexpr int kStores = kValues / kStoreValues;

  float acc[kValues];
};

// A warpgroup's value products, each a distinct ValuePart; for_each visits them in order.
template <typename... Parts>
struct ValueAccumulators : Parts... {
  using First = std::tuple_element_t<0, std::tuple<Parts...>>;

  template <typename F>
  VEXEL_HOST_DEVICE void for_each(F&& f) {
    (f(static_cast<Parts&>(*this)), ...);
  }
  // Whether every product gives each thread the rows `Fragment` gives it.
  template <typename Fragment>
  static constexpr bool same_rows_as() {
    constexpr int kLast = cute::size<0>(typename Fragment::CLayout{}) - 1;
    return ((Parts::Fragment::kRows == Fragment::kRows &&
             Parts::Fragment::row(kLast, 1) == Fragment::row(kLast, 1)) &&
            ...);
  }
};

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_, typename Cache_ = Element_>
struct FwdKernelTraitsMla {
  using Element = Element_;  // the query, the MMAs' operands in shared memory, the output
  // The paged cache: Element, or FP8 codes of one scale that the loader converts to Element on
  // their way into shared memory (exactly: every e4m3 value is a bf16 and an f16 value); or a
  // sparse decode's cache format, whose rows are gathered by slot.
  using KvElement = typename detail::CacheFormat<Cache_>::Element;
  static constexpr bool kSparse = detail::CacheFormat<Cache_>::kGathered;
  static constexpr bool kFp8Cache = sizeof(KvElement) == 1;
  static constexpr bool kRecordCache = kSparse && kFp8Cache;
  // The paged FP8 cache's one scale is folded into the score scale and the output; a record's
  // scales are applied as its codes are converted.
  static constexpr bool kScaledCodes = kFp8Cache && !kRecordCache;
  static constexpr int kSharedStorageBytes =
      kSparse ? kMlaSparseSharedStorageBytes : kMlaSharedStorageBytes;

  static constexpr int kHeadDim = kHeadDim_;    // query/key channels
  static constexpr int kHeadDimV = kHeadDimV_;  // value/output channels
  static constexpr int kBlockM = kBlockM_;      // query rows per thread block
  static constexpr int kBlockN = kBlockN_;      // cache tokens per block, one page
  // The pipeline's unit: a slice of a block, the tokens of one score product.
  static constexpr int kSliceN = 32;
  static constexpr int kSlicesPerBlock = kBlockN / kSliceN;
  static constexpr int kNWarps = kNWarps_;

  static constexpr int kWarpSize = vexel::platform::kWarpSize;
  static constexpr unsigned kFullWarpMask = vexel::platform::kFullWarpMask;
  static constexpr int kNThreads = kNWarps * kWarpSize;
  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNWarpgroups = kNThreads / kWarpgroupThreads;

  // Tiles are sub-tiles of 64 columns, 128-byte rows with the 128-byte swizzle, K-major for the
  // score product; the value product reads the first sub-tiles of a slice MN-major. The query
  // tile (and the staged output) has kBlockM rows per sub-tile, a slice kSliceN.
  static constexpr int kRowBytes = vexel::platform::kSw128RowBytes;
  static constexpr int kSwizzleRows = vexel::platform::kSw128AtomBytes / kRowBytes;
  static constexpr int kSubTileCols = kRowBytes / static_cast<int>(sizeof(Element));
  static constexpr int kSubTileRows = kBlockM;
  static constexpr int kSubTileBytes = kSubTileRows * kRowBytes;
  static constexpr int kNumSubTiles = kHeadDim / kSubTileCols;
  static constexpr int kTileBytes = kNumSubTiles * kSubTileBytes;
  static constexpr int kSliceSubTileBytes = kSliceN * kRowBytes;
  static constexpr int kSliceTileBytes = kNumSubTiles * kSliceSubTileBytes;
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
      cute::Shape<cute::Int<kSubTileRows>, cute::Int<kHeadDim>>{}));  // (BLK_M,HEAD_DIM)
  using SmemLayoutSlice = decltype(cute::tile_to_shape(
      SwizzleAtom{},
      cute::Shape<cute::Int<kSliceN>, cute::Int<kHeadDim>>{}));  // (SLICE_N,HEAD_DIM)

  // Byte offset of element (row, col) of the query tile (or the staged output), and of a slice.
  static constexpr int tile_byte(int row, int col) {
    return static_cast<int>(SmemLayoutTile{}(row, col)) * static_cast<int>(sizeof(Element));
  }
  static constexpr int slice_byte(int row, int col) {
    return static_cast<int>(SmemLayoutSlice{}(row, col)) * static_cast<int>(sizeof(Element));
  }

  // The warpgroup MMAs: scores S = Q K^T of a slice with the slice K-major in shared memory
  // (m64n32k16); the query operand of the first kQueryRegisterSteps k-steps stays in warpgroup
  // 0's registers for the whole piece, the others read the query tile K-major in shared memory,
  // which every slice reads again. O += P V with P from registers and V read MN-major from the
  // slice: warpgroup 0 (the softmax) over the first kSoftmaxValueCols value columns, warpgroup 1
  // (the loader) over the others, as m64n256k16 and one product of the columns left. Warpgroup 1
  // takes as many columns as its registers allow (the FP8 loader needs some for the codes it
  // converts), and warpgroup 0 spends what that frees on query k-steps: as many as the compiler
  // keeps in registers without serialising the MMAs that read them, or spilling: the sparse
  // softmax's row masks take a few.
  static constexpr int kSoftmaxValueCols = kFp8Cache ? 192 : 128;
  static constexpr int kLoaderValueCols = kHeadDimV - kSoftmaxValueCols;
  static constexpr int kQueryRegisterSteps = kRecordCache ? 14 : kSparse ? 22 : kFp8Cache ? 16 : 24;
  using ScoreMmaOp = typename vexel::platform::MmaOps<Element, vexel::platform::Major::K,
                                                      vexel::platform::Major::K>::SS;
  using ScoreFragment = vexel::AccumulatorFragment<ScoreMmaOp>;  // (BLK_M,SLICE_N)
  using SoftmaxValues = ValueAccumulators<ValuePart<Element, kSoftmaxValueCols, 0>>;
  using LoaderValues = std::conditional_t<
      kLoaderValueCols == 256, ValueAccumulators<ValuePart<Element, 256, kSoftmaxValueCols>>,
      ValueAccumulators<ValuePart<Element, 256, kSoftmaxValueCols>,
                        ValuePart<Element, kLoaderValueCols - 256, kSoftmaxValueCols + 256>>>;
  static constexpr int kMmaK = cute::size<2>(typename ScoreFragment::Traits::Shape_MNK{});
  static constexpr int kScoreValues = ScoreFragment::kValues;
  static constexpr int kFragRows = ScoreFragment::kRows;
  static constexpr int kThreadsPerRow = ScoreFragment::kThreadsPerRow;

  // Score k-step k reads columns 16 k.. of both tiles: its descriptors start at row 0 of those
  // columns, where the swizzle is the identity, and step to the next 8-row group.
  static constexpr int kScoreSteps = kHeadDim / kMmaK;
  static constexpr int kRowGroupBytes = tile_byte(kSwizzleRows, 0);
  static constexpr int q_step_offset(int k) { return tile_byte(0, k * kMmaK); }
  static constexpr int kv_step_offset(int k) { return slice_byte(0, k * kMmaK); }
  // Value k-step k reads slice rows 16 k.. MN-major: 64-column sub-tiles are the leading
  // dimension and 8-row groups the stride.
  static constexpr int kValueSteps = kSliceN / kMmaK;
  static constexpr int kSubTileStrideBytes = slice_byte(0, kSubTileCols);
  static constexpr int value_step_offset(int k) { return slice_byte(k * kMmaK, 0); }

  // The register A operand of value step k is the probabilities of score columns 16 k..16 k + 15:
  // the register form's A layout is the score accumulators' layout over 16 columns, so step k's
  // registers pack score values kAValues k.. pairwise. A query k-step in registers is the same
  // layout over the step's 16 channels. (THR,VAL) -> m + 64 k
  using RegisterALayout = typename cute::MMA_Traits<typename SoftmaxValues::First::MmaOp>::ALayout;
  static constexpr int kAValues = cute::size<1>(RegisterALayout{});
  static constexpr int kRegisterA = vexel::platform::kMmaRegisterA;
  static constexpr int kProbWordPairs = kRegisterA / 2;  // 64-bit exchange entries per step

  // Loader: 8 threads per tile row, 16 rows per pass; a slice takes fewer passes than the
  // query tile.
  static constexpr int kLoadRowsPerPass = kWarpgroupThreads / kChunksPerRow;
  static constexpr int kLoadPasses = kBlockM / kLoadRowsPerPass;
  static constexpr int kSliceLoadPasses = kSliceN / kLoadRowsPerPass;
  // FP8 cache: 16 codes per global load, 4 threads per 64-column sub-tile row, so that one pass
  // covers a slice. Each load becomes two 16-byte chunks of the tile.
  static constexpr int kCodesPerLoad = kChunkBytes;
  static constexpr int kCodeLoadsPerRow = kSubTileCols / kCodesPerLoad;
  static_assert(kWarpgroupThreads / kCodeLoadsPerRow == kSliceN, "one pass of FP8 loads per slice");
  static_assert(kCodesPerLoad == 2 * kChunkElems, "a load of codes fills two chunks of the tile");
  // An FP8 page is prefetched into L2 by two threads per row, in 128-byte lines.
  static constexpr int kRowCodeBytes = kHeadDim * static_cast<int>(sizeof(KvElement));
  static constexpr int kPrefetchThreadsPerRow = kWarpgroupThreads / kBlockN;

  // Epilogue: 16-bit output staged as the value sub-tiles; fp32 split rows of 512 floats.
  static constexpr int kOutSubTiles = kHeadDimV / kSubTileCols;
  static constexpr int kAccumRowBytes = kHeadDimV * static_cast<int>(sizeof(float));
  static constexpr int kAccumStagingPitch = kAccumRowBytes + kChunkBytes;
  static constexpr int kAccumChunkFloats = kChunkBytes / static_cast<int>(sizeof(float));
  static constexpr int kAccumCopyThreadsPerRow = kSubTileCols / kAccumChunkFloats;
  static constexpr int kAccumCopyRowsPerPass = kWarpgroupThreads / kAccumCopyThreadsPerRow;
  static constexpr int kAccumCopyPasses = kBlockM / kAccumCopyRowsPerPass;

  // Slices go from warpgroup 1 (producer) to warpgroup 0 (consumer) through four buffers: two
  // in use (the slice whose scores are computed, the slice whose values are multiplied) and two
  // in flight; warpgroup 0 hands back the probabilities of each slice and the row statistics
  // of the piece. An FP8 slice is stored into its buffer, converted, as the buffer is freed.
  using Pipeline = vexel::platform::BlockPipeline</*kStages=*/4, kWarpgroupThreads>;

  // Record cache: a thread's 16 codes of a latent sub-tile row share one group's scale, and its
  // rotary chunks are the two of its 16 columns in the last sub-tile.
  static constexpr int kRecordLatentSubTiles = kRecordLatentChannels / kSubTileCols;
  static_assert(!kRecordCache || (std::is_same_v<Element, cutlass::bfloat16_t> &&
                                  kRecordLatentSubTiles == kNumSubTiles - 1 &&
                                  kRecordRopeChannels == kSubTileCols &&
                                  kRecordGroupChannels % kSubTileCols == 0),
                "records of bf16 values: latent sub-tiles of one group each, then the rotary one");

  static constexpr float kLn2 = 0.693147182f;

  static_assert(kNWarpgroups == 2, "one loader/value warpgroup and one softmax/value warpgroup");
  static_assert(kBlockN % kSliceN == 0 && kSliceN % kLoadRowsPerPass == 0 &&
                kSliceN % kSwizzleRows == 0);
  static_assert(kHeadDim % kSubTileCols == 0);
  static_assert(std::is_same_v<typename ScoreFragment::TileShape,
                               cute::Shape<cute::Int<kBlockM>, cute::Int<kSliceN>>>,
                "one score MMA covers the query tile and a slice");
  static_assert(cute::size<0>(typename ScoreFragment::CLayout{}) == kWarpgroupThreads);
  static_assert(std::is_same_v<RegisterALayout, cute::SM90::GMMA::CLayout_64xN<kMmaK>>,
                "a value step's A registers are the score accumulators of its 16 columns");
  static_assert(SoftmaxValues::template same_rows_as<ScoreFragment>() &&
                    LoaderValues::template same_rows_as<ScoreFragment>(),
                "every product gives a thread the same rows");
  static_assert(kSoftmaxValueCols % kSubTileCols == 0 && kLoaderValueCols >= 256,
                "warpgroup 1's columns are an m64n256k16 product and whole sub-tiles more");
  static_assert(kQueryRegisterSteps <= kScoreSteps);
  static_assert(kScoreValues == kValueSteps * kAValues, "probabilities are the value A operand");
  static_assert(kAValues == kRegisterA * 2, "two 16-bit probabilities per A register");
  static_assert(kChunksPerRow == kSwizzleRows, "the swizzle permutes the chunks of a row");
  static_assert(cute::cosize(SmemLayoutTile{}) == kTileBytes / static_cast<int>(sizeof(Element)) &&
                    cute::cosize(SmemLayoutSlice{}) ==
                        kSliceTileBytes / static_cast<int>(sizeof(Element)),
                "sub-tiles follow each other");
  static_assert(kChunkElems == 1 << 3 && kSwizzleRows == 1 << 3 && kSubTileCols == 1 << 6,
                "Swizzle<3, 3, 3>: chunks of 8 elements, 8 rows of 64 elements");
};

// The sparse decode's slices: bit r of a stage's word is set when row r of the slice it holds
// has a cache row (its list entry names one); the softmax masks the others. Empty for the
// paged decode.
template <bool kSparse, int kStages>
struct SliceRows {
  std::uint32_t valid[kStages];
};
template <int kStages>
struct SliceRows<false, kStages> {};

// The decode kernel's dynamic shared memory. Every tile starts on a 1024-byte boundary, so
// the swizzle is a function of the absolute address, as the MMA applies it.
template <typename KernelTraits>
struct SharedStorageMla {
  using Traits = KernelTraits;
  static constexpr std::size_t kAlign = vexel::platform::kSw128AtomBytes;

  alignas(kAlign) std::uint8_t q_tile[Traits::kTileBytes];
  alignas(kAlign) std::uint8_t kv_tiles[Traits::Pipeline::kStages][Traits::kSliceTileBytes];
  // A slice's probabilities and rescale factors, by the slice's parity: warpgroup 0 writes
  // those of slice i while warpgroup 1 may still read those of slice i + 1 (its last sync with
  // warpgroup 1 orders it only after the reads of slice i + 2).
  // Value step k, pair w, entry t: A registers 2 w and 2 w + 1 of warpgroup thread t.
  uint2 p_exchange[2][Traits::kValueSteps][Traits::kProbWordPairs][Traits::kWarpgroupThreads];
  // Entry t: the rescale factors of warpgroup thread t's two rows.
  float2 row_scale_exchange[2][Traits::kWarpgroupThreads];
  [[no_unique_address]] SliceRows<Traits::kSparse, Traits::Pipeline::kStages> slice_rows;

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

namespace detail {

// Layout checks of a storage type, instantiated by the launcher.
template <typename Storage>
constexpr bool check_shared_storage() {
  using Traits = typename Storage::Traits;
  constexpr std::size_t kAlign = Storage::kAlign;
  static_assert(offsetof(Storage, q_tile) == 0);
  static_assert(offsetof(Storage, kv_tiles) == Traits::kTileBytes);
  static_assert(offsetof(Storage, kv_tiles) % kAlign == 0 && Traits::kTileBytes % kAlign == 0 &&
                Traits::kSliceTileBytes % kAlign == 0);
  static_assert(offsetof(Storage, p_exchange) ==
                Traits::kTileBytes + Traits::Pipeline::kStages * Traits::kSliceTileBytes);
  static_assert(offsetof(Storage, row_scale_exchange) ==
                offsetof(Storage, p_exchange) + sizeof(Storage::p_exchange));
  static_assert(sizeof(Storage) == Traits::kSharedStorageBytes);
  static_assert(Storage::kOutStagingOffset % kAlign == 0, "staged sub-tiles keep the swizzle");
  static_assert(
      Storage::kOutStagingOffset + Traits::kBlockM * Traits::kAccumStagingPitch <= sizeof(Storage),
      "the fp32 split tile fits behind the row statistics");
  return true;
}

}  // namespace detail

}  // namespace vexel
