// The emulated device is no more forgiving than the GPU: unordered shared-memory accesses,
// writes into the operands of async copies and MMAs in flight, and register use of MMAs in
// flight are reported; orders that only another legal schedule shows come out under a
// schedule seed. Each faulty kernel has a correct twin that is not reported.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/instructions.h"
#include "platform/launch.h"

namespace {

namespace plat = vexel::platform;
namespace emu = vexel::emu;
using plat::Dim3;
using Bf16 = cutlass::bfloat16_t;

constexpr int kWarpgroup = 128;
constexpr int kChunkBytes = 16;
constexpr int kTileBytes = 8192;                // a 64 x 64 bf16 tile, 128-byte swizzled rows
constexpr int kWideTileBytes = 4 * kTileBytes;  // 16 x 256 values as four MN-major sub-tiles
constexpr unsigned kHandOver = 1;               // named barrier id
constexpr unsigned kBoth = 2 * kWarpgroup;

enum class Case {
  // the twins: ordered by a barrier, the covering wait, or the fence
  ordered,
  // unordered conflicting accesses
  store_store,
  copy_into_mma_operand,
  mma_reads_copy_in_flight,
  accumulator_write_in_flight,
  accumulator_fence_in_flight,
  a_register_write_in_flight,
  plain_store_into_mma_operand,
  load_of_copy_in_flight,
  load_of_unordered_store,
};

struct Params {
  Case which;
  const unsigned char* src;
  int* out;
};

std::uint64_t k_major_desc(const unsigned char* tile) {
  return plat::make_sw128_desc(plat::shared_address(tile), plat::kSw128KMajorLeadingByteOffset,
                               plat::kSw128AtomBytes);
}

// The warpgroup multiplies the tiles at 0 and kTileBytes, committed and not waited for.
void issue_tile_product(unsigned char* smem, float (&acc)[plat::kMma64x32Accumulators]) {
  plat::fence_operand(acc);
  plat::warpgroup_fence();
  plat::mma_64x32x16_ss<Bf16, plat::Major::K, plat::Major::K>(
      k_major_desc(smem), k_major_desc(smem + kTileBytes), acc, plat::ScaleOut::Zero);
  plat::warpgroup_commit();
}

// Warpgroup 0 multiplies the tiles at 0 and kTileBytes; warpgroup 1 copies into the second.
template <bool kCopyFirst>
VEXEL_GLOBAL void operand_kernel(Params p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  const bool ordered = p.which == Case::ordered;
  if (tid < static_cast<unsigned>(kWarpgroup)) {
    if (kCopyFirst) plat::named_barrier_sync(kHandOver, kBoth);
    float acc[plat::kMma64x32Accumulators] = {};
    issue_tile_product(smem, acc);
    plat::warpgroup_wait<0>();
    plat::fence_operand(acc);
    if (!kCopyFirst) plat::named_barrier_arrive(kHandOver, kBoth);
    return;
  }
  unsigned char* dst = smem + kTileBytes + (tid - kWarpgroup) * kChunkBytes;
  if (!kCopyFirst && ordered) plat::named_barrier_sync(kHandOver, kBoth);
  plat::async_copy_16(dst, p.src + (tid - kWarpgroup) * kChunkBytes, true);
  if (kCopyFirst && ordered) {
    plat::async_copy_wait<0>();
    plat::fence_async_shared();
  }
  if (kCopyFirst) plat::named_barrier_arrive(kHandOver, kBoth);
  plat::async_copy_wait<0>();
  if (!kCopyFirst && !ordered) plat::named_barrier_sync(kHandOver, kBoth);
}

// Warpgroup 1 stores plainly into the second operand of warpgroup 0's MMA in flight; its twin
// stores next to it.
VEXEL_GLOBAL void plain_store_kernel(Params p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  if (tid < static_cast<unsigned>(kWarpgroup)) {
    float acc[plat::kMma64x32Accumulators] = {};
    issue_tile_product(smem, acc);
    plat::named_barrier_sync(kHandOver, kBoth);
    plat::warpgroup_wait<0>();
    return;
  }
  const int tile = p.which == Case::ordered ? 2 : 1;
  reinterpret_cast<int*>(smem + tile * kTileBytes)[tid - kWarpgroup] = 0;
  plat::named_barrier_arrive(kHandOver, kBoth);
}

// Each thread stages 16 bytes by an async copy and reads them back, as a loader that converts
// what it staged does; or stores 16 bytes and reads its neighbour's. The twin waits for its
// copy and meets its neighbour at a barrier first.
VEXEL_GLOBAL void staging_kernel(Params p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  const bool ordered = p.which == Case::ordered;
  unsigned char* own = smem + tid * kChunkBytes;
  if (p.which == Case::load_of_copy_in_flight || ordered) {
    plat::async_copy_16(own, p.src + tid * kChunkBytes, true);
    plat::async_copy_commit();
    if (ordered) plat::async_copy_wait<0>();
    p.out[tid] = static_cast<int>(plat::load_shared_16(own).x);
    plat::async_copy_wait<0>();
  }
  if (ordered) plat::sync_threads();
  if (p.which == Case::load_of_unordered_store || ordered) {
    plat::store_shared_16(own, uint4{tid, 0, 0, 0});
    if (ordered) plat::sync_threads();
    p.out[tid] =
        static_cast<int>(plat::load_shared_16(smem + (tid + 1) % kWarpgroup * kChunkBytes).x);
  }
}

// Warps 0 and 1 store the same 32 rows.
VEXEL_GLOBAL void store_kernel(Params p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  const unsigned lane = tid % 32;
  if (tid < 32) plat::matrix_store_x4(smem + lane * kChunkBytes, lane, 0, 0, 0);
  if (p.which == Case::ordered) plat::sync_threads();
  if (tid >= 32) plat::matrix_store_x4(smem + lane * kChunkBytes, 0, lane, 0, 0);
}

// One warpgroup, one MMA; the case touches its registers before or after the covering wait.
VEXEL_GLOBAL void register_kernel(Params p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const bool ordered = p.which == Case::ordered;
  float acc[plat::kMma64x256Accumulators] = {};
  std::uint32_t a[plat::kMmaRegisterA] = {};
  plat::fence_operand(acc);
  plat::warpgroup_fence();
  if (p.which == Case::a_register_write_in_flight || ordered) {
    const std::uint64_t desc_b =
        plat::make_sw128_desc(plat::shared_address(smem), kTileBytes, plat::kSw128AtomBytes);
    plat::mma_64x256x16_rs<Bf16, plat::Major::MN>(a, desc_b, acc, plat::ScaleOut::Zero);
  } else {
    auto& small = reinterpret_cast<float (&)[plat::kMma64x32Accumulators]>(acc);
    plat::mma_64x32x16_ss<Bf16, plat::Major::K, plat::Major::K>(
        k_major_desc(smem), k_major_desc(smem + kTileBytes), small, plat::ScaleOut::Zero);
  }
  plat::warpgroup_commit();
  const auto touch = [&] {
    if (p.which == Case::accumulator_write_in_flight || ordered) acc[3] = 1.0f;
    if (p.which == Case::accumulator_fence_in_flight || ordered) plat::fence_operand(acc);
    if (p.which == Case::a_register_write_in_flight || ordered) a[1] = 7;
  };
  if (!ordered) touch();
  plat::warpgroup_wait<0>();
  if (ordered) touch();
  p.out[plat::thread_idx().x] = static_cast<int>(acc[3]);
}

struct Report {
  Case which;
  void (*kernel)(Params);
  unsigned threads;
  std::size_t shared_bytes;
  const char* diagnostic;
};

const std::vector<unsigned char>& source_bytes() {
  static const std::vector<unsigned char> src(kTileBytes, 0x3f);
  return src;
}

void launch(const Report& r, int* out) {
  plat::launch(r.kernel, Dim3(1), Dim3(r.threads), r.shared_bytes, nullptr,
               Params{r.which, source_bytes().data(), out});
}

const Report kReports[] = {
    {Case::store_store, &store_kernel, 64, kTileBytes,
     "shared-memory race on bytes 0..15 of the shared window.*\n"
     "  this: matrix store by thread 32 at .*test_platform_fidelity.cpp:[0-9]+\n"
     "  other: matrix store by thread 0 at .*test_platform_fidelity.cpp:[0-9]+\n"
     ".*shared-memory race \\(kernel .*, block \\(0,0,0\\), thread 63\\)"},
    {Case::copy_into_mma_operand, &operand_kernel<false>, kBoth, 2 * kTileBytes,
     "this: async copy by thread 128 at .*:[0-9]+, still in flight .*\n"
     "  other: warpgroup MMA read of warpgroup 0 \\(issued by thread 0\\) at .*:[0-9]+"},
    {Case::mma_reads_copy_in_flight, &operand_kernel<true>, kBoth, 2 * kTileBytes,
     "this: warpgroup MMA read of warpgroup 0 \\(issued by thread 0\\) at .*\n"
     "  other: async copy by thread 1[0-9][0-9] at .*:[0-9]+"},
    {Case::plain_store_into_mma_operand, &plain_store_kernel, kBoth, 3 * kTileBytes,
     "warpgroup 0: shared memory that a warpgroup MMA in flight reads \\(issued at "
     ".*test_platform_fidelity.cpp:[0-9]+\\) "
     "changed before the wgmma.wait_group that covers it"},
    {Case::load_of_copy_in_flight, &staging_kernel, kWarpgroup, kWarpgroup * kChunkBytes,
     "this: shared load by thread [0-9]+ at .*test_platform_fidelity.cpp:[0-9]+\n"
     "  other: async copy by thread [0-9]+ at .*:[0-9]+, still in flight"},
    {Case::load_of_unordered_store, &staging_kernel, kWarpgroup, kWarpgroup * kChunkBytes,
     "this: shared load by thread [0-9]+ at .*test_platform_fidelity.cpp:[0-9]+\n"
     "  other: shared store by thread [0-9]+ at .*:[0-9]+"},
    {Case::accumulator_write_in_flight, &register_kernel, kWarpgroup, kWideTileBytes,
     "warpgroup 0: thread 0 wrote accumulator register 3 of a warpgroup MMA in flight, before the "
     "wgmma.wait_group that covers it"},
    {Case::accumulator_fence_in_flight, &register_kernel, kWarpgroup, kWideTileBytes,
     "warpgroup 0: thread 0 fences \\(uses\\) accumulator registers of a warpgroup MMA in flight"},
    {Case::a_register_write_in_flight, &register_kernel, kWarpgroup, kWideTileBytes,
     "warpgroup 0: thread 0 wrote A registers of a warpgroup MMA in flight"},
};

TEST(RaceCheckDeathTest, UnorderedAccessesAreReportedWithBothSides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Report& r : kReports) {
    EXPECT_EXIT(
        {
          std::vector<int> out(kBoth);
          launch(r, out.data());
          std::exit(plat::synchronize() == emu::kErrorLaunchFailure ? 0 : 1);
        },
        testing::ExitedWithCode(0), r.diagnostic)
        << static_cast<int>(r.which);
  }
}

TEST(RaceCheck, OrderedTwinsAreNotReported) {
  for (const Report& r : kReports) {
    std::vector<int> out(kBoth, -1);
    launch({Case::ordered, r.kernel, r.threads, r.shared_bytes, nullptr}, out.data());
    ASSERT_EQ(plat::synchronize(), plat::kSuccess) << static_cast<int>(r.which);
  }
}

TEST(RaceCheck, RegistersHoldTheResultAfterTheWait) {
  // The twin writes acc[3] after the wait, so it reads back its own 1.
  std::vector<int> out(kWarpgroup, -1);
  launch({Case::ordered, &register_kernel, kWarpgroup, kWideTileBytes, nullptr}, out.data());
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  for (int t = 0; t < kWarpgroup; ++t) EXPECT_EQ(out[t], 1) << t;
}

// ---- Groups left in flight by wgmma.wait_group N
//
// Warpgroup 0 commits three groups, one product each: two score products on the shared-memory
// form (two k-steps each, into accumulators of their own, B tiles key0 and key1, both with A
// tile query) and a value product on the register form (A registers, B tile value), in the
// order the case gives. wgmma.wait_group N completes exactly the groups older than the newest
// N; what the others own (accumulators, A registers, shared operands) stays theirs until a
// later wait covers them.

enum Product { score0, score1, value_product, kProducts };
enum Tile { query, key0, key1, value, kTiles };
constexpr float kTileValue[kTiles] = {1.0f, 1.0f, 2.0f, 3.0f};
constexpr int kProductMmas[kProducts] = {2, 2, 1};  // unequal: counting MMAs is not counting groups
constexpr int kProductValues[kProducts] = {plat::kMma64x32Accumulators, plat::kMma64x32Accumulators,
                                           plat::kMma64x256Accumulators};
constexpr int kRecorded = kProductValues[0] + kProductValues[1] + kProductValues[2];
constexpr int kMmaK = 16;
constexpr int kKStepBytes = kMmaK * 2;  // along a K-major row of 16-bit elements
constexpr int kValueLeading = 2048;     // MN-major value tile: its four 64-column atoms adjacent
constexpr unsigned kWritten = 2;        // named barrier: the writer warpgroup is done

// Issue orders: the value product last (its A registers left pending by wait_group 1), or
// between the score products (the second score product left pending by wait_group 1).
struct IssueOrder {
  Product at[kProducts];
};
constexpr IssueOrder kOrders[] = {{{score0, score1, value_product}},
                                  {{score0, value_product, score1}}};

int position(const IssueOrder& order, int product) {
  for (int i = 0; i < kProducts; ++i) {
    if (order.at[i] == product) return i;
  }
  return -1;
}
// The hardware's rule, which the emulator is checked against.
bool covered(const IssueOrder& order, int product, int wait) {
  return position(order, product) < kProducts - wait;
}
bool reads(int product, Tile tile) {
  if (product == value_product) return tile == value;
  return tile == query || tile == (product == score0 ? key0 : key1);
}

enum class Touch {
  none,
  fence_accumulators,  // of `product`
  write_accumulators,
  fence_a_registers,  // of the value product
  write_a_registers,
  plain_store,  // into `tile`
  async_copy,
  matrix_store,
};
constexpr bool is_write(Touch touch) { return touch >= Touch::plain_store; }

struct GroupParams {
  IssueOrder order;
  int wait;  // N of the wait after the three commits
  Touch touch;
  int product;
  Tile tile;
  bool other_warpgroup;  // warpgroup 1 writes the tile, handed over by named barriers
  bool after_cover;      // the touch comes after wait_group 0
  const unsigned char* src;
  float* seen;  // per thread: kRecorded values after wait_group N, then after wait_group 0
};

template <int N>
void wait_groups(int n) {
  if constexpr (N < kProducts) {
    if (n != N) return wait_groups<N + 1>(n);
  }
  plat::warpgroup_wait<N>();
}

unsigned char* tile_at(unsigned char* smem, int tile) { return smem + tile * kTileBytes; }

// The writes that may land on an MMA's shared operands: 2048 bytes from the tile's start, 16
// per thread of the writing warpgroup.
void write_tile(unsigned char* tile, Touch touch, const unsigned char* src, unsigned t) {
  constexpr std::uint32_t kMark = 0x11111111u;
  switch (touch) {
    case Touch::plain_store:
      for (int w = 0; w < 4; ++w) reinterpret_cast<std::uint32_t*>(tile)[4 * t + w] = kMark;
      break;
    case Touch::async_copy:
      plat::async_copy_16(tile + t * kChunkBytes, src + t * kChunkBytes, true);
      plat::async_copy_wait<0>();
      break;
    case Touch::matrix_store:
      plat::matrix_store_x4(tile + t * kChunkBytes, kMark, kMark, kMark, kMark);
      break;
    default: break;
  }
}

VEXEL_GLOBAL void groups_kernel(GroupParams p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  const bool writes = is_write(p.touch);
  for (int tile = 0; tile < kTiles; ++tile) {
    const Bf16 v(kTileValue[tile]);
    for (unsigned i = tid; i < kTileBytes / sizeof v; i += kBoth)
      reinterpret_cast<Bf16*>(tile_at(smem, tile))[i] = v;
  }
  plat::fence_async_shared();
  plat::sync_threads();
  if (tid >= static_cast<unsigned>(kWarpgroup)) {
    if (!writes || !p.other_warpgroup) return;
    plat::named_barrier_sync(kHandOver, kBoth);
    write_tile(tile_at(smem, p.tile), p.touch, p.src, tid - kWarpgroup);
    plat::named_barrier_arrive(kWritten, kBoth);
    return;
  }
  float s0[plat::kMma64x32Accumulators], s1[plat::kMma64x32Accumulators];
  float o[plat::kMma64x256Accumulators];
  float* const acc[kProducts] = {s0, s1, o};
  std::uint32_t a[plat::kMmaRegisterA];
  for (std::uint32_t& r : a) r = plat::pack_pair<Bf16>(1.0f, 1.0f);
  const auto fence = [&](int product) {
    if (product == value_product) {
      plat::fence_operand(o);
    } else {
      plat::fence_operand(product == score0 ? s0 : s1);
    }
  };
  for (int product = 0; product < kProducts; ++product) fence(product);
  plat::warpgroup_fence();
  for (const Product product : p.order.at) {
    if (product == value_product) {
      const std::uint64_t desc_v = plat::make_sw128_desc(plat::shared_address(tile_at(smem, value)),
                                                         kValueLeading, plat::kSw128AtomBytes);
      plat::mma_64x256x16_rs<Bf16, plat::Major::MN>(a, desc_v, o, plat::ScaleOut::Zero);
    } else {
      auto& s = product == score0 ? s0 : s1;
      unsigned char* key = tile_at(smem, product == score0 ? key0 : key1);
      for (int k = 0; k < kProductMmas[product]; ++k) {
        plat::mma_64x32x16_ss<Bf16, plat::Major::K, plat::Major::K>(
            k_major_desc(tile_at(smem, query) + k * kKStepBytes),
            k_major_desc(key + k * kKStepBytes), s,
            k == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
      }
    }
    plat::warpgroup_commit();
  }
  wait_groups<0>(p.wait);

  // What each accumulator holds now: a covered group's result, read as the hardware allows, or
  // whatever a pending group's registers hold (read without a fence, which the GPU forbids).
  float* seen = p.seen + tid * 2 * kRecorded;
  for (int product = 0; product < kProducts; ++product) {
    if (covered(p.order, product, p.wait)) fence(product);
  }
  const auto record = [&](float* out) {
    for (int product = 0; product < kProducts; ++product)
      for (int v = 0; v < kProductValues[product]; ++v) *out++ = acc[product][v];
  };
  record(seen);
  if (p.after_cover) plat::warpgroup_wait<0>();
  switch (p.touch) {
    case Touch::fence_accumulators: fence(p.product); break;
    case Touch::write_accumulators: acc[p.product][3] = 1.0f; break;
    case Touch::fence_a_registers: plat::fence_operand(a); break;
    case Touch::write_a_registers: a[1] = 7; break;
    default: break;
  }
  if (writes && !p.other_warpgroup) write_tile(tile_at(smem, p.tile), p.touch, p.src, tid);
  if (writes && p.other_warpgroup) {
    plat::named_barrier_arrive(kHandOver, kBoth);
    plat::named_barrier_sync(kWritten, kBoth);
  }
  plat::warpgroup_wait<0>();
  for (int product = 0; product < kProducts; ++product) fence(product);
  record(seen + kRecorded);
}

// Runs `body` under the default schedule and under seeds 1 .. `seeds`.
template <class Body>
void for_each_schedule(int seeds, Body&& body) {
  for (int seed = 0; seed <= seeds; ++seed) {
    if (seed > 0) setenv("VEXEL_EMU_SCHEDULE_SEED", std::to_string(seed).c_str(), 1);
    body(seed);
  }
  unsetenv("VEXEL_EMU_SCHEDULE_SEED");
}
// Seeds for the launches that pass, and for those that fail (a child process each).
constexpr int kSeeds = 6;
constexpr int kDeathSeeds = 2;

const std::vector<unsigned char>& copy_source() {
  static const std::vector<unsigned char> src(kWarpgroup * kChunkBytes, 0x44);
  return src;
}

void launch_groups(const GroupParams& p) {
  plat::launch(&groups_kernel, Dim3(1), Dim3(kBoth), kTiles * kTileBytes, nullptr, p);
}

std::string order_name(const IssueOrder& order) {
  const char* names[kProducts] = {"score0", "score1", "value"};
  std::string s;
  for (const Product product : order.at) s += std::string(s.empty() ? "" : ",") + names[product];
  return s;
}

// A product over uniform tiles: 16 products of an A and a B value per MMA.
float product_result(int product) {
  const float b = kTileValue[product == value_product ? value : product == score0 ? key0 : key1];
  const float a = product == value_product ? 1.0f : kTileValue[query];
  return static_cast<float>(kProductMmas[product] * kMmaK) * a * b;
}

TEST(WarpgroupWait, CompletesExactlyTheGroupsOlderThanTheNewestN) {
  for (const IssueOrder& order : kOrders) {
    for (int wait = 0; wait <= kProducts; ++wait) {
      for_each_schedule(kSeeds, [&](int seed) {
        std::vector<float> seen(std::size_t{kWarpgroup} * 2 * kRecorded, -1.0f);
        launch_groups({order, wait, Touch::none, 0, query, false, false, nullptr, seen.data()});
        const std::string run = "order " + order_name(order) + ", wait_group " +
                                std::to_string(wait) + ", seed " + std::to_string(seed);
        ASSERT_EQ(plat::synchronize(), plat::kSuccess) << run;
        for (int t = 0; t < kWarpgroup; ++t) {
          const float* mine = seen.data() + t * 2 * kRecorded;
          for (int product = 0; product < kProducts; ++product) {
            for (int v = 0; v < kProductValues[product]; ++v, ++mine) {
              const std::string where = run + ", product " + std::to_string(product) + ", thread " +
                                        std::to_string(t) + ", value " + std::to_string(v);
              if (covered(order, product, wait)) {
                ASSERT_EQ(mine[0], product_result(product)) << where;
              } else {
                ASSERT_TRUE(std::isnan(mine[0])) << "a pending group's result is out: " << where;
              }
              ASSERT_EQ(mine[kRecorded], product_result(product))
                  << "after wait_group 0: " << where;
            }
          }
        }
      });
    }
  }
}

// Two score accumulators in turn, as a pipelined loop keeps them: block i's product goes into
// accumulator i mod 2, and wait_group 1 completes block i - 1's while block i's stays pending.
constexpr int kPingPongBlocks = 5;

struct PingPongParams {
  float* seen;  // per thread and block: its product after the wait that covers it, then the
                // other accumulator's registers at that moment (pending: no result yet)
};

VEXEL_GLOBAL void ping_pong_kernel(PingPongParams p) {
  unsigned char* smem = plat::dynamic_shared_memory();
  const unsigned tid = plat::thread_idx().x;
  // Tile 0 is the query, tile 1 + i block i's keys.
  for (int tile = 0; tile <= kPingPongBlocks; ++tile) {
    const Bf16 v(static_cast<float>(tile == 0 ? 1 : tile));
    for (unsigned i = tid; i < kTileBytes / sizeof v; i += kWarpgroup)
      reinterpret_cast<Bf16*>(tile_at(smem, tile))[i] = v;
  }
  plat::fence_async_shared();
  plat::sync_threads();
  float s[2][plat::kMma64x32Accumulators];
  float* seen = p.seen + tid * kPingPongBlocks * 2 * plat::kMma64x32Accumulators;
  const auto record = [&](int block, const float (&done)[plat::kMma64x32Accumulators],
                          const float (&pending)[plat::kMma64x32Accumulators]) {
    float* out = seen + block * 2 * plat::kMma64x32Accumulators;
    for (int v = 0; v < plat::kMma64x32Accumulators; ++v) {
      out[v] = done[v];
      out[plat::kMma64x32Accumulators + v] = pending[v];
    }
  };
  for (int block = 0; block < kPingPongBlocks; ++block) {
    auto& acc = s[block % 2];
    plat::fence_operand(acc);
    plat::warpgroup_fence();
    for (int k = 0; k < 2; ++k) {
      plat::mma_64x32x16_ss<Bf16, plat::Major::K, plat::Major::K>(
          k_major_desc(tile_at(smem, 0) + k * kKStepBytes),
          k_major_desc(tile_at(smem, 1 + block) + k * kKStepBytes), acc,
          k == 0 ? plat::ScaleOut::Zero : plat::ScaleOut::One);
    }
    plat::warpgroup_commit();
    if (block == 0) continue;
    plat::warpgroup_wait<1>();
    auto& done = s[(block - 1) % 2];
    plat::fence_operand(done);
    record(block - 1, done, acc);
  }
  plat::warpgroup_wait<0>();
  auto& last = s[(kPingPongBlocks - 1) % 2];
  plat::fence_operand(last);
  const float none[plat::kMma64x32Accumulators] = {};
  record(kPingPongBlocks - 1, last, none);
}

TEST(WarpgroupWait, AlternatingAccumulatorsEachGetTheirOwnBlock) {
  constexpr int kPerThread = kPingPongBlocks * 2 * plat::kMma64x32Accumulators;
  for_each_schedule(kSeeds, [&](int seed) {
    std::vector<float> seen(std::size_t{kWarpgroup} * kPerThread, -1.0f);
    plat::launch(&ping_pong_kernel, Dim3(1), Dim3(kWarpgroup), (1 + kPingPongBlocks) * kTileBytes,
                 nullptr, PingPongParams{seen.data()});
    ASSERT_EQ(plat::synchronize(), plat::kSuccess) << "seed " << seed;
    for (int t = 0; t < kWarpgroup; ++t) {
      for (int block = 0; block < kPingPongBlocks; ++block) {
        const float* out = seen.data() + t * kPerThread + block * 2 * plat::kMma64x32Accumulators;
        for (int v = 0; v < plat::kMma64x32Accumulators; ++v) {
          // Two k-steps of 16 products of 1 and block + 1.
          ASSERT_EQ(out[v], 2.0f * kMmaK * (block + 1))
              << "block " << block << " thread " << t << " seed " << seed;
          if (block + 1 < kPingPongBlocks) {
            ASSERT_TRUE(std::isnan(out[plat::kMma64x32Accumulators + v]))
                << "block " << block + 1 << " is out before its wait: thread " << t << " seed "
                << seed;
          }
        }
      }
    }
  });
}

struct GroupCase {
  Touch touch;
  int product;  // register touches: whose registers
  Tile tile;    // writes: which tile
  bool other_warpgroup;
  const char* diagnostic;
};

std::vector<GroupCase> group_cases() {
  static const std::string mma_read =
      "\n  other: warpgroup MMA read of warpgroup 0 \\(issued by thread [0-9]+\\) at "
      ".*test_platform_fidelity.cpp:[0-9]+, still in flight";
  static const std::string copy =
      "this: async copy by thread [0-9]+ at .*:[0-9]+, still in flight .*" + mma_read;
  static const std::string store = "this: matrix store by thread [0-9]+ at .*:[0-9]+" + mma_read;
  std::vector<GroupCase> cases;
  for (int product = 0; product < kProducts; ++product) {
    cases.push_back({Touch::fence_accumulators, product, query, false,
                     "warpgroup 0: thread [0-9]+ fences \\(uses\\) accumulator registers of a "
                     "warpgroup MMA in flight, before the wgmma.wait_group that covers it"});
    cases.push_back({Touch::write_accumulators, product, query, false,
                     "warpgroup 0: thread [0-9]+ wrote accumulator register 3 of a warpgroup MMA "
                     "in flight, before the wgmma.wait_group that covers it"});
  }
  cases.push_back({Touch::fence_a_registers, value_product, query, false,
                   "warpgroup 0: thread [0-9]+ fences \\(uses\\) A registers of a warpgroup MMA "
                   "in flight"});
  cases.push_back({Touch::write_a_registers, value_product, query, false,
                   "warpgroup 0: thread [0-9]+ wrote A registers of a warpgroup MMA in flight"});
  for (int tile = 0; tile < kTiles; ++tile) {
    for (const bool other : {false, true}) {
      cases.push_back({Touch::plain_store, 0, Tile(tile), other,
                       "warpgroup 0: shared memory that a warpgroup MMA in flight reads \\(issued "
                       "at .*test_platform_fidelity.cpp:[0-9]+\\) changed before the "
                       "wgmma.wait_group that covers it"});
      cases.push_back({Touch::async_copy, 0, Tile(tile), other, copy.c_str()});
      cases.push_back({Touch::matrix_store, 0, Tile(tile), other, store.c_str()});
    }
  }
  return cases;
}

// Whether the hardware forbids the case's touch right after wait_group `wait`: it touches what
// a group still pending owns.
bool forbidden(const GroupCase& c, const IssueOrder& order, int wait) {
  for (int product = 0; product < kProducts; ++product) {
    const bool owns = is_write(c.touch) ? reads(product, c.tile) : product == c.product;
    if (owns && !covered(order, product, wait)) return true;
  }
  return false;
}

struct GroupRun {
  const GroupCase& c;
  IssueOrder order;
  int wait;
  bool after_cover;

  GroupParams params(float* seen) const {
    return {order,       wait,
            c.touch,     c.product,
            c.tile,      c.other_warpgroup,
            after_cover, copy_source().data(),
            seen};
  }
  std::string describe(int seed) const {
    const char* touches[] = {"none",    "fence accumulators", "write accumulators", "fence A",
                             "write A", "plain store",        "async copy",         "matrix store"};
    const char* tiles[kTiles] = {"query", "key0", "key1", "value"};
    std::string s = std::string(touches[static_cast<int>(c.touch)]) + " of ";
    s += is_write(c.touch)
             ? std::string(tiles[c.tile]) + " by warpgroup " + (c.other_warpgroup ? "1" : "0")
             : "product " + std::to_string(c.product);
    s += ", order " + order_name(order) + ", wait_group " + std::to_string(wait);
    return s + (after_cover ? " then 0" : "") + ", seed " + std::to_string(seed);
  }
};

// Every case in both orders, right after wait_group N: every N for register touches, N = 1 and 2
// for writes (0 leaves nothing pending, 3 everything); and after the covering wait too, where
// the touch would be forbidden before it. `each(run, reported)`.
template <class Each>
void for_each_group_run(Each&& each) {
  for (const GroupCase& c : group_cases()) {
    for (const IssueOrder& order : kOrders) {
      for (int wait = is_write(c.touch) ? 1 : 0; wait <= (is_write(c.touch) ? 2 : kProducts);
           ++wait) {
        const bool forbidden_now = forbidden(c, order, wait);
        each(GroupRun{c, order, wait, false}, forbidden_now);
        if (forbidden_now) each(GroupRun{c, order, wait, true}, false);
      }
    }
  }
}

// Touching what a pending group owns before its covering wait is reported ...
TEST(WarpgroupWaitDeathTest, WhatAPendingGroupOwnsStaysInFlight) {
  // Forked children: each one runs a single block on this thread. (A re-executed child would
  // replay the whole table up to its case.)
  GTEST_FLAG_SET(death_test_style, "fast");
  for_each_group_run([](const GroupRun& run, bool reported) {
    if (!reported) return;
    for_each_schedule(kDeathSeeds, [&](int seed) {
      EXPECT_EXIT(
          {
            std::vector<float> seen(std::size_t{kWarpgroup} * 2 * kRecorded);
            launch_groups(run.params(seen.data()));
            std::exit(plat::synchronize() == emu::kErrorLaunchFailure ? 0 : 1);
          },
          testing::ExitedWithCode(0), run.c.diagnostic)
          << run.describe(seed);
    });
  });
}

// ... and the same touch of what a covered group owned, or after the covering wait, is not.
TEST(WarpgroupWait, WhatACoveredGroupOwnedIsFree) {
  for_each_group_run([](const GroupRun& run, bool reported) {
    if (reported) return;
    for_each_schedule(kSeeds, [&](int seed) {
      std::vector<float> seen(std::size_t{kWarpgroup} * 2 * kRecorded);
      launch_groups(run.params(seen.data()));
      ASSERT_EQ(plat::synchronize(), plat::kSuccess) << run.describe(seed);
    });
  });
}

// Faults the race check cannot see (plain loads and stores) whose outcome only another legal
// schedule changes.
enum class Order {
  plain_store_unordered,  // thread 32 reads what thread 0 stores, with no barrier between
  plain_store_ordered,
  read_under_copy,  // thread 32 reads a chunk while thread 0's copy into it is in flight
  read_before_copy,
};

struct OrderParams {
  Order which;
  const int* src;
  int* out;
};

VEXEL_GLOBAL void order_kernel(OrderParams p) {
  int* cells = reinterpret_cast<int*>(plat::dynamic_shared_memory());
  const unsigned tid = plat::thread_idx().x;
  switch (p.which) {
    case Order::plain_store_unordered:
    case Order::plain_store_ordered:
      if (tid == 0) cells[0] = 7;
      if (p.which == Order::plain_store_ordered) plat::sync_threads();
      if (tid == 32) p.out[0] = cells[0];
      return;
    case Order::read_under_copy:
    case Order::read_before_copy: {
      if (tid == 0) cells[0] = 7;
      plat::sync_threads();
      const bool before = p.which == Order::read_before_copy;
      if (before && tid == 32) p.out[0] = cells[0];
      if (before) plat::sync_threads();
      if (tid == 0) plat::async_copy_16(cells, p.src, true);
      plat::sync_threads();
      if (!before && tid == 32) p.out[0] = cells[0];
      plat::sync_threads();
      plat::async_copy_wait<0>();
      return;
    }
  }
}

// What thread 32 reads under the default schedule and under seeds 1..16.
std::set<int> outcomes(Order which, int* default_outcome) {
  alignas(16) static const int src[4] = {9, 9, 9, 9};
  std::set<int> seen;
  for (int seed = 0; seed <= 16; ++seed) {
    if (seed > 0) setenv("VEXEL_EMU_SCHEDULE_SEED", std::to_string(seed).c_str(), 1);
    int out = -1;
    plat::launch(&order_kernel, Dim3(1), Dim3(64), 64, nullptr, OrderParams{which, src, &out});
    EXPECT_EQ(plat::synchronize(), plat::kSuccess);
    if (seed == 0) *default_outcome = out;
    seen.insert(out);
  }
  unsetenv("VEXEL_EMU_SCHEDULE_SEED");
  return seen;
}

TEST(ScheduleExploration, SeedsShowWhatTheDefaultOrderHides) {
  struct Expect {
    Order faulty, twin;
  };
  for (const Expect e : {Expect{Order::plain_store_unordered, Order::plain_store_ordered},
                         Expect{Order::read_under_copy, Order::read_before_copy}}) {
    int default_faulty = 0, default_twin = 0;
    EXPECT_EQ(outcomes(e.twin, &default_twin), std::set<int>{7});
    const std::set<int> faulty = outcomes(e.faulty, &default_faulty);
    EXPECT_EQ(default_faulty, 7) << "the default schedule hides the fault";
    EXPECT_GT(faulty.size(), 1u) << "no seed shows the fault " << static_cast<int>(e.faulty);
  }
}

TEST(ScheduleExploration, ASeedReproducesItsSchedule) {
  alignas(16) static const int src[4] = {9, 9, 9, 9};
  std::vector<int> first, second;
  for (std::vector<int>* run : {&first, &second}) {
    for (int seed = 1; seed <= 16; ++seed) {
      setenv("VEXEL_EMU_SCHEDULE_SEED", std::to_string(seed).c_str(), 1);
      int out = -1;
      plat::launch(&order_kernel, Dim3(1), Dim3(64), 64, nullptr,
                   OrderParams{Order::read_under_copy, src, &out});
      ASSERT_EQ(plat::synchronize(), plat::kSuccess);
      run->push_back(out);
    }
  }
  unsetenv("VEXEL_EMU_SCHEDULE_SEED");
  EXPECT_EQ(first, second);
}

}  // namespace
