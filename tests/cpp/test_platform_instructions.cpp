// The sm_90a instruction layer on the emulated device: MMA products against float64, operand
// layouts and descriptors against CuTe, async-copy timing, matrix store placement, named
// barrier hand-over, the e4m3 conversion against CUTLASS's, and the misuses the hardware would
// not survive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cutlass/float8.h>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "platform/launch.h"
#include "tests/cpp/instruction_kernels.h"

namespace {

namespace plat = vexel::platform;
namespace emu = vexel::emu;
namespace vt = vexel::testing;
using plat::Dim3;
using Bf16 = cutlass::bfloat16_t;
using Half = cutlass::half_t;

// This is 2^-24, half the fp32 spacing just above 1, so one round-to-nearest addition has a
// relative error of at most this much.
constexpr double kUnitRoundoff = 0x1p-24;

// Bound of fp32 recursive summation of n exact products: gamma_(n-1) * sum |a b|.
double summation_bound(int n, double sum_abs) {
  // The bound counts n - 1 additions, so for n = 16 it is about 15 * 2^-24, or 8.9e-7, times
  // sum_abs. Scaling by the sum of magnitudes, not by the result, keeps it valid when terms
  // cancel. With n = 1 it is zero and the comparison becomes exact.
  const double nu = (n - 1) * kUnitRoundoff;
  return nu / (1 - nu) * sum_abs;
}

// Draws fp32 values in [-1, 1) and rounds each to T. The generator is taken by reference, so
// successive calls continue one sequence and give different tiles. Bf16 and Half significands have
// at most 11 bits, so a product needs at most 22 and fits fp32's 24. That is why summation_bound
// may treat the products as exact.
template <class T>
std::vector<T> random_elements(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<T> v(n);
  for (T& x : v) x = T(dist(rng));
  return v;
}

// Launches `kernel` (`threads` threads, `smem` bytes of shared memory) on random q and k and
// checks its scores S[:, 0..score_cols) and outputs O[:, 0..value_cols) against float64: the
// probabilities are the scores as the kernel rounded them. Returns what the kernel wrote to S.
template <class T, class Kernel>
std::vector<float> check_products_of(Kernel kernel, int threads, int smem, int score_cols,
                                     int value_cols, unsigned seed) {
  std::mt19937 rng(seed);
  const auto q = random_elements<T>(vt::kRows * vt::kHeadDim, rng);
  const auto k = random_elements<T>(vt::kRows * vt::kHeadDim, rng);
  std::vector<float> s(2 * vt::kRows * vt::kRows, NAN), o(vt::kRows * vt::kValueDim, NAN);
  EXPECT_EQ(plat::set_max_dynamic_shared_memory(kernel, smem), plat::kSuccess);
  plat::launch(kernel, Dim3(1), Dim3(threads), smem, nullptr,
               vt::ProductParams{q.data(), k.data(), s.data(), o.data()});
  EXPECT_EQ(plat::synchronize(), plat::kSuccess);

  for (int r = 0; r < vt::kRows; ++r) {
    for (int c = 0; c < score_cols; ++c) {
      double ref = 0, abs = 0;
      for (int i = 0; i < vt::kHeadDim; ++i) {
        const double p =
            double(float(q[r * vt::kHeadDim + i])) * double(float(k[c * vt::kHeadDim + i]));
        ref += p;
        abs += std::fabs(p);
      }
      EXPECT_LE(std::fabs(s[r * vt::kRows + c] - ref), summation_bound(vt::kHeadDim, abs))
          << "S row " << r << " col " << c;
    }
    for (int c = 0; c < value_cols; ++c) {
      double ref = 0, abs = 0;
      for (int tok = 0; tok < score_cols; ++tok) {
        const double p =
            double(float(T(s[r * vt::kRows + tok]))) * double(float(k[tok * vt::kHeadDim + c]));
        ref += p;
        abs += std::fabs(p);
      }
      EXPECT_LE(std::fabs(o[r * vt::kValueDim + c] - ref), summation_bound(score_cols, abs))
          << "O row " << r << " col " << c;
    }
  }
  return s;
}

// Both warpgroups' scores over the 64 keys and the value products of all 512 columns.
template <class T>
void check_products() {
  const std::vector<float> s =
      check_products_of<T>(&vt::product_kernel<T>, 2 * vt::kWarpgroup, 2 * vt::kTileBytes,
                           vt::kRows, vt::kValueDim, sizeof(T) * 7 + std::is_same_v<T, Half>);
  for (int i = 0; i < vt::kRows * vt::kRows; ++i) {
    EXPECT_EQ(s[i], s[vt::kRows * vt::kRows + i])
        << "warpgroups disagree at " << i / vt::kRows << "," << i % vt::kRows;
  }
}

// The register forms: scores with the query in registers over the first 32 keys, and the
// m64nNk16 value product of their probabilities.
template <class T, int N>
void check_register_products() {
  check_products_of<T>(&vt::register_product_kernel<T, N>, vt::kWarpgroup, vt::kTileBytes,
                       vt::kScoreCols, N, sizeof(T) * 11 + std::is_same_v<T, Half>);
}

TEST(WarpgroupMma, ScoreAndValueProductsMatchFloat64Bf16) { check_products<Bf16>(); }
// The value widths the kernels split their 512 columns into, besides m64n256k16.
TEST(WarpgroupMma, RegisterQueryAndNarrowValueProductsMatchFloat64Bf16) {
  check_register_products<Bf16, 64>();
  check_register_products<Bf16, 128>();
  check_register_products<Bf16, 192>();
}
TEST(WarpgroupMma, RegisterQueryAndNarrowValueProductsMatchFloat64Fp16) {
  check_register_products<Half, 64>();
  check_register_products<Half, 128>();
  check_register_products<Half, 192>();
}
TEST(WarpgroupMma, ScoreAndValueProductsMatchFloat64Fp16) { check_products<Half>(); }

// Operand tiles in every canonical layout, placed by CuTe's layouts and described by CuTe's
// make_gmma_desc (start address filled in): the emulator's decoding must read them back.
template <plat::Major kMajor, class Atom>
void check_operand_layout(const char* name) {
  using namespace cute;
  constexpr int kTileBytes = vt::kRows * vt::kRows * 2;
  // Both operand tiles share one image, the second starting kTileBytes in. The alignment to an
  // atom keeps image offsets and atom boundaries in step.
  auto* image = static_cast<unsigned char*>(std::aligned_alloc(vt::kAtomBytes, 2 * kTileBytes));
  std::memset(image, 0, 2 * kTileBytes);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // The atom is repeated until it covers 64 x 64 elements. All four swizzle modes of one major
  // order run the same kernel instantiation, so the mode reaches the emulator through the
  // descriptor and not through a template argument.
  const auto layout = tile_to_shape(Atom{}, Shape<_64, _64>{});
  constexpr int kStep = 1;  // a k-step inside the tile, so the start address is not the tile's
  std::vector<double> logical[2];
  std::uint64_t desc[2];
  for (int op = 0; op < 2; ++op) {
    Bf16* base = reinterpret_cast<Bf16*>(image + op * kTileBytes);
    Tensor tile = make_tensor(make_smem_ptr(base), layout);
    logical[op].resize(vt::kRows * vt::kRows);
    for (int mn = 0; mn < vt::kRows; ++mn) {
      for (int kk = 0; kk < vt::kRows; ++kk) {
        const Bf16 v(dist(rng));
        // Writing through the tensor puts the value where the layout says, while logical keeps it
        // in plain row-major order. The reference below is therefore independent of the layout
        // under test.
        tile(mn, kk) = v;
        logical[op][mn * vt::kRows + kk] = float(v);
      }
    }
    // Coordinate (0, 1) in tiles of 64 x 16 selects all 64 rows and columns 16 to 31.
    Tensor view = local_tile(tile, Shape<_64, _16>{}, make_coord(0, kStep));
    GmmaDescriptor d = GMMA::make_gmma_desc<kMajor>(view);
    const auto offset =
        reinterpret_cast<const unsigned char*>(raw_pointer_cast(view.data())) - image;
    // The start field counts 16-byte units from the start of the image, so a byte offset of 8224
    // is stored as 514. For the second operand the offset includes the whole first tile.
    d.bitfield.start_address_ = static_cast<std::uint16_t>(offset >> 4);
    desc[op] = d.desc_;
  }
  // The descriptors do not carry N: B's is the same 64 x 16 view, of which the m64n32k16 MMA
  // reads the first 32 rows.
  std::vector<float> out(vt::kRows * vt::kScoreCols, NAN);
  plat::launch(&vt::operand_layout_kernel<kMajor, kMajor>, Dim3(1), Dim3(vt::kWarpgroup),
               2 * kTileBytes, nullptr,
               vt::OperandParams{image, 2 * kTileBytes, desc[0], desc[1], out.data()});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess) << name;
  for (int m = 0; m < vt::kRows; ++m) {
    for (int n = 0; n < vt::kScoreCols; ++n) {
      double ref = 0, abs = 0;
      // The sum covers the k-step the view selected, columns 16 to 31. An emulator that ignored
      // the start address would read columns 0 to 15 and miss the reference.
      for (int kk = kStep * vt::kMmaK; kk < (kStep + 1) * vt::kMmaK; ++kk) {
        // Both operands are stored with the MN index first, so the product is A times B
        // transposed: row m of the first tile against row n of the second.
        const double p = logical[0][m * vt::kRows + kk] * logical[1][n * vt::kRows + kk];
        ref += p;
        abs += std::fabs(p);
      }
      ASSERT_LE(std::fabs(out[m * vt::kScoreCols + n] - ref), summation_bound(vt::kMmaK, abs))
          << name << " at " << m << "," << n;
    }
  }
  std::free(image);
}

TEST(WarpgroupMma, DecodesEveryCanonicalOperandLayout) {
  namespace G = cute::GMMA;
  using plat::Major;
  check_operand_layout<Major::K, G::Layout_K_SW128_Atom<Bf16>>("K-major 128B");
  check_operand_layout<Major::K, G::Layout_K_SW64_Atom<Bf16>>("K-major 64B");
  check_operand_layout<Major::K, G::Layout_K_SW32_Atom<Bf16>>("K-major 32B");
  check_operand_layout<Major::K, G::Layout_K_INTER_Atom<Bf16>>("K-major interleaved");
  check_operand_layout<Major::MN, G::Layout_MN_SW128_Atom<Bf16>>("MN-major 128B");
  check_operand_layout<Major::MN, G::Layout_MN_SW64_Atom<Bf16>>("MN-major 64B");
  check_operand_layout<Major::MN, G::Layout_MN_SW32_Atom<Bf16>>("MN-major 32B");
  check_operand_layout<Major::MN, G::Layout_MN_INTER_Atom<Bf16>>("MN-major interleaved");
}

// The project's builder against CuTe's make_gmma_desc for the tiles the decode kernel uses.
// On the host CuTe cannot resolve a shared address, so the start field is checked against the
// view's offset that CuTe's layout gives.
template <plat::Major kMajor, class Tile, class ViewShape>
void compare_descriptors(const char* name, const Tile& tile, const unsigned char* base,
                         ViewShape shape, int mn_tiles, int k_steps, std::uint32_t leading,
                         std::uint32_t stride, std::uint32_t (*expected_offset)(int mn, int k)) {
  using namespace cute;
  // Each view is one MN tile by one k-step. For every one, the caller's offset formula is first
  // confirmed against CuTe's pointer, and then the builder's descriptor is compared with CuTe's.
  for (int mn = 0; mn < mn_tiles; ++mn) {
    for (int k = 0; k < k_steps; ++k) {
      Tensor view = local_tile(tile, shape, make_coord(mn, k));
      const GmmaDescriptor theirs = GMMA::make_gmma_desc<kMajor>(view);
      const auto offset = static_cast<std::uint32_t>(
          reinterpret_cast<const unsigned char*>(raw_pointer_cast(view.data())) - base);
      // A wrong formula ends the comparison here, since the descriptor built from this offset
      // would mean nothing.
      ASSERT_EQ(offset, expected_offset(mn, k)) << name;
      GmmaDescriptor ours(plat::make_sw128_desc(offset, leading, stride));
      EXPECT_EQ(ours.bitfield.start_address_, offset >> 4) << name;
      EXPECT_EQ(ours.bitfield.leading_byte_offset_, theirs.bitfield.leading_byte_offset_) << name;
      EXPECT_EQ(ours.bitfield.stride_byte_offset_, theirs.bitfield.stride_byte_offset_) << name;
      EXPECT_EQ(ours.bitfield.base_offset_, theirs.bitfield.base_offset_) << name;
      EXPECT_EQ(ours.bitfield.layout_type_, theirs.bitfield.layout_type_) << name;
      // The mask clears the low 14 bits, the start address, which CuTe cannot fill in on the host.
      // The field checks above name what differs, and this one also covers the bits that none of
      // them reads.
      EXPECT_EQ(ours.desc_ & ~std::uint64_t{0x3fff}, theirs.desc_ & ~std::uint64_t{0x3fff}) << name;
    }
  }
}

// The buffer gives the layouts a real base address to offset from. Its contents are neither
// written nor read, so it needs no initialisation.
template <class T>
void check_descriptor_builder() {
  using namespace cute;
  auto* buf = static_cast<unsigned char*>(std::aligned_alloc(vt::kAtomBytes, vt::kTileBytes));
  T* base = reinterpret_cast<T*>(buf);
  // Query/key tile: 64 rows x 576 as nine 64 x 64 sub-tiles, K-major.
  const auto qk = make_tensor(make_smem_ptr(base), tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{},
                                                                 Shape<_64, Int<vt::kHeadDim>>{}));
  compare_descriptors<plat::Major::K>("query/key k-steps", qk, buf, Shape<_64, _16>{}, 1,
                                      vt::kKSteps, plat::kSw128KMajorLeadingByteOffset,
                                      vt::kAtomBytes, [](int, int k) -> std::uint32_t {
                                        // Four 16-column steps fill a 64-column sub-tile. For
                                        // 2-byte elements k = 5 is step 1 of sub-tile 1, so the
                                        // offset is 8192 + 32 = 8224.
                                        return k / vt::kKStepsPerSubTile * vt::kSubTileBytes +
                                               k % vt::kKStepsPerSubTile * vt::kKStepBytesKMajor;
                                      });
  // Value operand: the same sub-tiles seen as 512 columns (MN) x 64 tokens (K), MN-major, each
  // warpgroup's 256 columns per 16-token k-step.
  const auto v = make_tensor(make_smem_ptr(base),
                             tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{},
                                           Shape<Int<vt::kValueDim>, _64>{}, Step<_2, _1>{}));
  // An MN-major atom holds 64 columns by 8 tokens in 1024 bytes. Step<_2, _1> lays out the K
  // direction first, so the next 8 tokens are one atom away and the next 64 columns a whole
  // sub-tile away. That is why leading is the sub-tile size and stride the atom size.
  compare_descriptors<plat::Major::MN>(
      "value k-steps", v, buf, Shape<_256, _16>{}, 2, vt::kValueSteps, vt::kSubTileBytes,
      vt::kAtomBytes, [](int wg, int k) -> std::uint32_t {
        // A 16-token step spans two atoms, or 2048 bytes, and a warpgroup's 256 columns span four
        // sub-tiles. For wg = 1 and k = 1 the offset is 4 * 8192 + 2048 = 34816.
        return wg * vt::kSubTilesPerWarpgroup * vt::kSubTileBytes + k * vt::kKStepBytesMNMajor;
      });
  // MN atoms 1024 bytes apart and K groups 4096 apart (CuTe's default atom order).
  const auto stacked = make_tensor(
      make_smem_ptr(base), tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_256, _64>{}));
  // Here the 256 columns take four consecutive atoms before the next 8 tokens begin, so the stride
  // is 4 * 1024 bytes. A single view at the base is compared, hence the constant zero offset.
  compare_descriptors<plat::Major::MN>("stacked MN atoms", stacked, buf, Shape<_256, _16>{}, 1, 1,
                                       vt::kAtomBytes, 4 * vt::kAtomBytes,
                                       [](int, int) -> std::uint32_t { return 0; });
  std::free(buf);
}

// Against CUTLASS's software conversion, which follows the hardware's satfinite rounding:
// floats strided over every bit pattern, and every value halfway between two e4m3 codes and next
// to it. Both give NaN the code 0x7f. Far below the smallest code CUTLASS's shifts overflow, and
// the code is a signed zero.
TEST(Conversion, E4m3MatchesCutlassSatfiniteConversion) {
  // The smallest nonzero e4m3 magnitude is 2^-9, so everything below 2^-10 rounds to zero and the
  // 2^-20 cut-off cannot hide a nonzero code. NaN fails the comparison and goes on to CUTLASS.
  const auto cutlass_code = [](float x) {
    if (std::fabs(x) < 0x1p-20f) return std::signbit(x) ? 0x80u : 0u;
    return static_cast<unsigned>(cutlass::float_e4m3_t::from_float(x).storage);
  };
  // Converts x and -x together, so one call tests both signs and both output bytes: x in the low
  // byte, -x in the next. The second shift is not masked, so any bit set above the two codes also
  // fails. A failed ASSERT leaves the lambda but not the loop that called it.
  const auto check = [&](float x) {
    const float y = -x;
    const unsigned codes = plat::f32x2_to_e4m3x2(x, y);
    ASSERT_EQ(codes & 0xffu, cutlass_code(x)) << x;
    ASSERT_EQ(codes >> 8, cutlass_code(y)) << y;
  };
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching 2^32 and never end
  // the loop. The odd stride varies the low mantissa bits as well, over about a million patterns.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099) {
    float x;
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    check(x);
  }
  // The last pair is 0x7d and 0x7e, that is 416 and 448. Code 0x7e is the largest finite value and
  // 0x7f is NaN, so no midpoint exists beyond it.
  for (int code = 0; code < 0x7e; ++code) {
    const float lo =
        static_cast<float>(cutlass::float_e4m3_t::bitcast(static_cast<std::uint8_t>(code)));
    const float hi =
        static_cast<float>(cutlass::float_e4m3_t::bitcast(static_cast<std::uint8_t>(code + 1)));
    const float mid = (lo + hi) / 2;
    // The midpoint tests the tie itself, and its two fp32 neighbours must round to the lower and
    // the upper code.
    for (const float x : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) check(x);
  }
  // From 448, the largest finite value, upwards the result has to stay at that code, for infinity
  // too.
  for (const float x : {448.0f, 464.0f, 480.0f, 1e30f, INFINITY}) check(x);
}

TEST(SmemDescriptor, MatchesCuteMakeGmmaDesc) {
  check_descriptor_builder<Bf16>();
  check_descriptor_builder<Half>();
}

TEST(AsyncCopy, LandsWhenAWaitCoversItsGroup) {
  constexpr int n = 64;
  constexpr int kWords = vt::kChunkBytes / 4;
  std::vector<std::uint32_t> src(2 * n * kWords);
  // The source words are distinct and nonzero, so a word seen in shared memory can be told apart
  // from the zero fill and from a thread's mark.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0x10000u + static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> seen(vt::kCopyStages * n * 2, 0);
  plat::launch(&vt::async_copy_kernel, Dim3(1), Dim3(n), 2 * n * vt::kChunkBytes, nullptr,
               vt::CopyParams{src.data(), seen.data()});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  for (int t = 0; t < n; ++t) {
    const std::uint32_t mark = 0xdead0000u + t;
    // Thread t owns source chunks 2t and 2t + 1, and the first word of each stands for the whole
    // chunk.
    const std::uint32_t first = src[(2 * t) * kWords], second = src[(2 * t + 1) * kWords];
    const std::uint32_t expected[vt::kCopyStages][2] = {
        {mark, mark},   // issued, not waited for: stale
        {first, mark},  // wait_group 1: the older group only
        {0, second},    // wait_all: the rest, and the open zero-fill group over the first chunk
    };
    for (int stage = 0; stage < vt::kCopyStages; ++stage) {
      // Observations are ordered by stage, then thread, then chunk. Stage 1, thread 2, chunk 1 is
      // at (64 + 2) * 2 + 1 = 133.
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(seen[(stage * n + t) * 2 + c], expected[stage][c])
            << "stage " << stage << " thread " << t << " chunk " << c;
      }
    }
  }
}

TEST(MatrixStore, PlacesEachElementAsThe8x8LayoutSays) {
  // The largest stored value is 8 * 31 + 2 * 3 + 1 = 255, so 0xffff marks an element that was not
  // written.
  std::vector<std::uint16_t> out(32 * 8, 0xffff);
  plat::launch(&vt::matrix_store_kernel, Dim3(1), Dim3(32), 32 * vt::kChunkBytes, nullptr,
               vt::StoreParams{out.data()});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  // Row j of matrix i goes to the address of lane 8i + j; its columns 2q, 2q + 1 come from
  // register i of lane 4j + q.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int slot = vt::store_slot(8 * i + j);
      for (int c = 0; c < 8; ++c) {
        const int lane = 4 * j + c / 2;
        // Each element encodes its source as 8 * lane + 2 * register + half. For matrix 2, row 1,
        // column 5 the source is lane 6, so 48 + 4 + 1 = 53 must appear at the address of lane 17.
        EXPECT_EQ(out[slot * 8 + c], 8 * lane + 2 * i + c % 2)
            << "matrix " << i << " row " << j << " col " << c;
      }
    }
  }
}

TEST(NamedBarrier, ProducerArriveConsumerSyncOrdersTheWrites) {
  // No expected value is negative, so -2 shows a slot that was never written. Thread t expects the
  // value of its mirror thread, 127 - t, plus 1000 per round: thread 0 in round 1 expects 1127. As
  // 1000 exceeds 127, a value left over from an earlier round cannot pass.
  std::vector<int> out(vt::kHandOverRounds * vt::kWarpgroup, -2);
  plat::launch(&vt::hand_over_kernel, Dim3(2), Dim3(2 * vt::kWarpgroup),
               vt::kWarpgroup * sizeof(int), nullptr, vt::HandOverParams{out.data(), -1});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  for (int round = 0; round < vt::kHandOverRounds; ++round)
    for (int t = 0; t < vt::kWarpgroup; ++t)
      EXPECT_EQ(out[round * vt::kWarpgroup + t], round * 1000 + vt::kWarpgroup - 1 - t)
          << "round " << round;
}

// Every block the consumer sums is the one the producer copied into its stage, and every sum
// the producer reads back is the consumer's for that block.
TEST(BlockPipeline, StagesAndResultsReachTheOtherWarpgroupInOrder) {
  std::vector<int> in(vt::kPipelineBlocks * vt::kPipelineBlockInts);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 7 % 1009);
  // Shared memory holds one block per pipeline stage plus three ints for each thread of one
  // warpgroup.
  constexpr std::size_t kSmem =
      (vt::TestPipeline::kStages * vt::kPipelineBlockInts + 3 * vt::kWarpgroup) * sizeof(int);
  // There is one row of per-thread sums for each block, and a last row for each thread's total
  // over all blocks.
  std::vector<int> out((vt::kPipelineBlocks + 1) * vt::kWarpgroup, -1);
  plat::launch(&vt::pipeline_kernel, Dim3(1), Dim3(2 * vt::kWarpgroup), kSmem, nullptr,
               vt::PipelineParams{in.data(), out.data()});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  for (int t = 0; t < vt::kWarpgroup; ++t) {
    // Thread t is checked against the chunk of its mirror thread, 127 - t. The pointer starts in
    // block 0 and moves on by a whole block, so it keeps the same place within each.
    const int* chunk = in.data() + (vt::kWarpgroup - 1 - t) * vt::kPipelineChunkInts;
    int total = 0;
    for (int j = 0; j < vt::kPipelineBlocks; ++j, chunk += vt::kPipelineBlockInts) {
      int sum = 0;
      for (int i = 0; i < vt::kPipelineChunkInts; ++i) sum += chunk[i];
      EXPECT_EQ(out[j * vt::kWarpgroup + t], sum) << "block " << j << " thread " << t;
      total += sum;
    }
    EXPECT_EQ(out[vt::kPipelineBlocks * vt::kWarpgroup + t], total) << "thread " << t;
  }
}

TEST(NamedBarrierDeathTest, MissingArrivalIsADeadlock) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters when the process may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit(0) is reached if the launch returns, and its code then differs from the expected 3.
  // Both barriers expect 256 arrivals but get 128, so each warpgroup waits for the other.
  EXPECT_EXIT(
      {
        std::vector<int> out(vt::kHandOverRounds * vt::kWarpgroup);
        plat::launch(&vt::hand_over_kernel, Dim3(1), Dim3(2 * vt::kWarpgroup),
                     vt::kWarpgroup * sizeof(int), nullptr, vt::HandOverParams{out.data(), 0});
        std::exit(0);
      },
      testing::ExitedWithCode(3),
      "vexel emulator: deadlock in block \\(0,0,0\\): every live thread waits and none can go on\n"
      "  threads 0-127 wait on barrier 9 \\(128 of 256 threads arrived\\)\n"
      "  threads 128-255 wait on barrier 10 \\(128 of 256 threads arrived\\)\n");
}

TEST(CollectiveDeathTest, MisusesAreReportedAndFailTheLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    vt::Misuse which;
    const char* diagnostic;
  };
  const Case cases[] = {
      {vt::Misuse::partial_warpgroup,
       "warpgroup 0: wgmma.fence is reached by only part of its warpgroup; 64 of its threads have "
       "exited"},
      {vt::Misuse::differing_descriptor,
       "warpgroup 0: thread 77 issues wgmma m64n32k16 \\(bf16, A K-major, B K-major, descriptors a "
       "0x4000004000010000 b 0x4000004000010202, scale-d 0\\) where thread 127 issued wgmma "
       "m64n32k16 "
       "\\(bf16, A K-major, B K-major, descriptors a 0x4000004000010000 b 0x4000004000010200, "
       "scale-d 0\\)"},
      {vt::Misuse::missing_fence,
       "warpgroup 0: wgmma m64n32k16 .* without a wgmma.fence since the warpgroup's last wait"},
      {vt::Misuse::partial_matrix_store, "reached by only part of its warp; lane 31 has exited"},
      {vt::Misuse::unfenced_copy,
       "descriptor a 0x4000004000010000 reads shared offset [0-9]+, written by an async copy "
       "that no proxy fence \\(fence_async_shared\\) has ordered before the MMA"},
      {vt::Misuse::fence_after_issue,
       "descriptor a 0x4000004000010000 reads shared offset [0-9]+, written by an async copy "
       "that no proxy fence \\(fence_async_shared\\) has ordered before the MMA"},
      {vt::Misuse::unaligned_bulk_prefetch,
       "bulk L2 prefetch of 656 bytes from 0x[0-9a-f]+ at .*instruction_kernels.h:[0-9]+: the "
       "address and the size must be multiples of 16 bytes"},
  };
  std::vector<Bf16> src(2 * vt::kSubTileBytes / 2, Bf16(1.0f));
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          plat::launch(
              &vt::misuse_kernel, Dim3(1), Dim3(vt::kWarpgroup), 2 * vt::kSubTileBytes, nullptr,
              vt::MisuseParams{c.which, reinterpret_cast<const unsigned char*>(src.data())});
          std::exit(plat::synchronize() == emu::kErrorLaunchFailure ? 0 : 1);
        },
        testing::ExitedWithCode(0), c.diagnostic)
        << static_cast<int>(c.which);
  }
}

// The MMA may read from its issue on, whichever thread of the warpgroup issues it last.
TEST(CollectiveDeathTest, AProxyFenceAfterTheIssueIsReportedUnderEverySchedule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Bf16> src(2 * vt::kSubTileBytes / 2, Bf16(1.0f));
  for (int seed = 0; seed <= 6; ++seed) {
    // Seed 0 leaves the environment as it is. The variable is set before the death test, and since
    // the threadsafe child runs the test body again up to its own death test, it sets the same
    // seed there.
    if (seed > 0) setenv("VEXEL_EMU_SCHEDULE_SEED", std::to_string(seed).c_str(), 1);
    EXPECT_EXIT(
        {
          plat::launch(&vt::misuse_kernel, Dim3(1), Dim3(vt::kWarpgroup), 2 * vt::kSubTileBytes,
                       nullptr,
                       vt::MisuseParams{vt::Misuse::fence_after_issue,
                                        reinterpret_cast<const unsigned char*>(src.data())});
          std::exit(plat::synchronize() == emu::kErrorLaunchFailure ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "written by an async copy that no proxy fence \\(fence_async_shared\\) has ordered "
        "before the MMA")
        << "seed " << seed;
  }
  // Later tests in this process would otherwise inherit the last seed.
  unsetenv("VEXEL_EMU_SCHEDULE_SEED");
}

TEST(FastMath, ApproximationsFlushAsTheHardwareDoes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min() * 1000;  // subnormal
  EXPECT_EQ(plat::ex2_approx(-inf), 0.0f);
  EXPECT_EQ(plat::ex2_approx(-126.0f), std::numeric_limits<float>::min());
  EXPECT_EQ(plat::ex2_approx(-126.5f), 0.0f);  // 2^-126.5 is subnormal
  // Zero compares equal to negative zero, so the sign of the flushed result needs its own check.
  EXPECT_FALSE(std::signbit(plat::ex2_approx(-140.0f)));
  EXPECT_EQ(plat::ex2_approx(tiny), 1.0f);
  EXPECT_EQ(plat::ex2_approx(3.0f), 8.0f);
  EXPECT_EQ(plat::ex2_approx(inf), inf);
  // Without flushing the subnormal input to zero, the result would be about -139 instead of minus
  // infinity.
  EXPECT_EQ(plat::lg2_approx(tiny), -inf);
  EXPECT_EQ(plat::lg2_approx(0.0f), -inf);
  EXPECT_EQ(plat::lg2_approx(std::numeric_limits<float>::min()), -126.0f);
  EXPECT_EQ(plat::lg2_approx(8.0f), 3.0f);
  EXPECT_TRUE(std::isnan(plat::lg2_approx(-1.0f)));
}

TEST(FastMath, PackPairRoundsToNearestEven) {
  struct Case {
    float lo, hi;
    std::uint32_t bf16, fp16;
  };
  // The first value goes to the low 16 bits and the second to the high. Near 1 the bf16 spacing is
  // 2^-7, so 1 + 2^-8 lies between 0x3f80 and 0x3f81 and takes the even 0x3f80, while 1 + 3 * 2^-8
  // goes up to 0x3f82. In fp16 both are exact, 0x3c04 and 0x3c0c.
  const Case cases[] = {
      {1.0f + 0x1p-8f, 1.0f + 3 * 0x1p-8f, 0x3f823f80u, 0x3c0c3c04u},    // bf16 ties go to even
      {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 0x3f803f80u, 0x3c023c00u},  // fp16 ties go to even
      {-2.0f, 0.5f, 0x3f00c000u, 0x3800c000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::pack_pair<Bf16>(c.lo, c.hi), c.bf16) << c.lo << " " << c.hi;
    EXPECT_EQ(plat::pack_pair<Half>(c.lo, c.hi), c.fp16) << c.lo << " " << c.hi;
  }
}

}  // namespace
