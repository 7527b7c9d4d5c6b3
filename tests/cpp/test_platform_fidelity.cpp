// The emulated device is no more forgiving than the GPU: unordered shared-memory accesses,
// writes into the operands of async copies and MMAs in flight, and register use of MMAs in
// flight are reported; orders that only another legal schedule shows come out under a
// schedule seed. Each faulty kernel has a correct twin that is not reported.
#include <gtest/gtest.h>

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
    float acc[plat::kMma64x32Accumulators];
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
    float acc[plat::kMma64x32Accumulators];
    issue_tile_product(smem, acc);
    plat::named_barrier_sync(kHandOver, kBoth);
    plat::warpgroup_wait<0>();
    return;
  }
  const int tile = p.which == Case::ordered ? 2 : 1;
  reinterpret_cast<int*>(smem + tile * kTileBytes)[tid - kWarpgroup] = 0;
  plat::named_barrier_arrive(kHandOver, kBoth);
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
