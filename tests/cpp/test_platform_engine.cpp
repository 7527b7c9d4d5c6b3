// The emulated device's execution engine and runtime: barriers, shuffles, shared memory,
// traps, deadlocks and the launch checks give what the GPU gives.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/device_context.h"
#include "platform/instructions.h"
#include "platform/launch.h"

namespace {

using vexel::platform::Dim3;
namespace plat = vexel::platform;
namespace emu = vexel::emu;

constexpr unsigned kFull = 0xffffffffu;

struct Buffers {
  int* out;
  int n;
};

// Each round every thread writes, the block meets, and every thread reads its mirror
// image: a barrier that lets anyone through early shows up as a stale value.
VEXEL_GLOBAL void barrier_kernel(Buffers b) {
  VEXEL_SHARED int cells[256];
  const int t = static_cast<int>(plat::thread_idx().x);
  int sum = 0;
  for (int round = 0; round < 8; ++round) {
    cells[t] = round * 1000 + t;
    plat::sync_threads();
    sum += cells[b.n - 1 - t];
    plat::sync_threads();
  }
  b.out[t] = sum;
}

TEST(Engine, BlockBarrierOrdersSharedWrites) {
  constexpr int n = 256;
  std::vector<int> out(n, -1);
  plat::launch(&barrier_kernel, Dim3(1), Dim3(n), 0, nullptr, Buffers{out.data(), n});
  ASSERT_EQ(plat::get_last_error(), plat::kSuccess);
  for (int t = 0; t < n; ++t) {
    EXPECT_EQ(out[t], 28000 + 8 * (n - 1 - t)) << "thread " << t;
  }
}

enum ShuffleCase { kXor, kIndexed, kRotate, kHalfWarp, kBallot, kHalfWarpBallot };

struct ShuffleParams {
  int* out;
  ShuffleCase which;
};

VEXEL_GLOBAL void shuffle_kernel(ShuffleParams p) {
  const int lane = static_cast<int>(plat::thread_idx().x % 32);
  const int value = 100 + static_cast<int>(plat::thread_idx().x);
  int r = -1;
  switch (p.which) {
    case kXor: r = plat::shfl_xor(kFull, value, 5); break;
    case kIndexed: r = plat::shfl(kFull, value, 7); break;
    case kRotate: r = plat::shfl(kFull, value, (lane + 1) % 32); break;
    case kHalfWarp:
      // Only the lower half takes part; the upper half never reaches the shuffle.
      if (lane < 16) r = plat::shfl_xor(0x0000ffffu, value, 8);
      break;
    // Lanes 3 mod 5 vote, and in the second warp lane 0 (value 132) too.
    case kBallot: r = static_cast<int>(plat::ballot(kFull, lane % 5 == 3 || value == 132)); break;
    case kHalfWarpBallot:
      if (lane >= 16) r = static_cast<int>(plat::ballot(0xffff0000u, lane % 2 == 0));
      break;
  }
  p.out[plat::thread_idx().x] = r;
}

TEST(Engine, WarpShufflesGiveTheHardwareResults) {
  struct Case {
    ShuffleCase which;
    int (*expected)(int tid);
  };
  const Case cases[] = {
      {kXor, [](int t) { return 100 + (t ^ 5); }},
      {kIndexed, [](int t) { return 100 + (t / 32) * 32 + 7; }},
      {kRotate, [](int t) { return 100 + (t / 32) * 32 + (t % 32 + 1) % 32; }},
      {kHalfWarp, [](int t) { return t % 32 < 16 ? 100 + (t ^ 8) : -1; }},
      {kBallot, [](int t) { return t < 32 ? 0x10842108 : 0x10842109; }},
      {kHalfWarpBallot, [](int t) { return t % 32 >= 16 ? 0x55550000 : -1; }},
  };
  for (const Case& c : cases) {
    std::vector<int> out(64, -2);
    plat::launch(&shuffle_kernel, Dim3(1), Dim3(64), 0, nullptr,
                 ShuffleParams{out.data(), c.which});
    ASSERT_EQ(plat::get_last_error(), plat::kSuccess);
    for (int t = 0; t < 64; ++t)
      EXPECT_EQ(out[t], c.expected(t)) << "case " << c.which << " thread " << t;
  }
}

TEST(Engine, FloatShuffleButterflySum) {
  struct P {
    float* out;
  };
  struct K {
    static void run(P p) {
      float v = static_cast<float>(plat::thread_idx().x);
      for (int d = 16; d >= 1; d /= 2) v += plat::shfl_xor(kFull, v, d);
      p.out[plat::thread_idx().x] = v;
    }
  };
  std::vector<float> out(32);
  plat::launch(&K::run, Dim3(1), Dim3(32), 0, nullptr, P{out.data()});
  for (float v : out) EXPECT_EQ(v, 496.0f);
}

struct PrivacyParams {
  int* out;
};

// Every block fills its static and dynamic shared memory with its own index, gives the
// other blocks time to run, and reads both back.
VEXEL_GLOBAL void privacy_kernel(PrivacyParams p) {
  VEXEL_SHARED int static_cells[128];
  auto* dynamic_cells = reinterpret_cast<int*>(plat::dynamic_shared_memory());
  const unsigned t = plat::thread_idx().x;
  const int me = static_cast<int>(plat::block_idx().x);
  static_cells[t] = me;
  dynamic_cells[t] = me;
  for (int i = 0; i < 16; ++i) plat::sync_threads();
  const bool mine = static_cells[(t + 1) % 128] == me && dynamic_cells[(t + 7) % 128] == me;
  if (!mine) p.out[me] = 1;
}

TEST(Engine, SharedMemoryIsPrivateToEachBlock) {
  constexpr int blocks = 64;
  std::vector<int> out(blocks, 0);
  plat::launch(&privacy_kernel, Dim3(blocks), Dim3(128), 128 * sizeof(int), nullptr,
               PrivacyParams{out.data()});
  ASSERT_EQ(plat::get_last_error(), plat::kSuccess);
  for (int b = 0; b < blocks; ++b)
    EXPECT_EQ(out[b], 0) << "block " << b << " saw another block's data";
}

struct FillParams {
  int* out;
  int bytes;
};

// Every third block leaves shared memory alone; the others find it all ones (the fill that
// makes a read before write show up as NaN), whatever the blocks before them on the same host
// thread did, then scribble over it.
VEXEL_GLOBAL void fill_kernel(FillParams p) {
  const int me = static_cast<int>(plat::block_idx().x);
  if (me % 3 == 0) return;
  unsigned char* window = plat::dynamic_shared_memory();
  const int t = static_cast<int>(plat::thread_idx().x);
  const int threads = static_cast<int>(plat::block_dim().x);
  for (int i = t; i < p.bytes; i += threads) {
    if (window[i] != 0xff) p.out[me] = 1;
  }
  plat::sync_threads();
  for (int i = t; i < p.bytes; i += threads) window[i] = static_cast<unsigned char>(me);
}

TEST(Engine, SharedMemoryStartsAllOnesInEveryBlock) {
  constexpr int blocks = 48, bytes = 4096;
  std::vector<int> out(blocks, 0);
  plat::launch(&fill_kernel, Dim3(blocks), Dim3(64), bytes, nullptr, FillParams{out.data(), bytes});
  ASSERT_EQ(plat::get_last_error(), plat::kSuccess);
  for (int b = 0; b < blocks; ++b) EXPECT_EQ(out[b], 0) << "block " << b << " saw leftovers";
}

struct IdParams {
  unsigned* out;
};

VEXEL_GLOBAL void id_kernel(IdParams p) {
  const auto t = plat::thread_idx();
  const auto b = plat::block_idx();
  const auto bd = plat::block_dim();
  const auto gd = plat::grid_dim();
  const unsigned block_linear = (b.z * gd.y + b.y) * gd.x + b.x;
  const unsigned thread_linear = (t.z * bd.y + t.y) * bd.x + t.x;
  p.out[block_linear * bd.x * bd.y * bd.z + thread_linear] = block_linear * 1000 + thread_linear;
}

TEST(Engine, ThreadAndBlockIndicesCoverTheGrid) {
  const Dim3 grid(3, 2, 2), block(4, 3, 2);
  std::vector<unsigned> out(12 * 24, 0xffffffffu);
  plat::launch(&id_kernel, grid, block, 0, nullptr, IdParams{out.data()});
  ASSERT_EQ(plat::get_last_error(), plat::kSuccess);
  for (unsigned i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], (i / 24) * 1000 + i % 24);
}

struct Empty {};
VEXEL_GLOBAL void empty_kernel(Empty) {}
VEXEL_GLOBAL void other_kernel(Empty) {}

TEST(Runtime, LaunchConfigurationErrors) {
  struct Case {
    const char* name;
    Dim3 grid, block;
    std::size_t smem;
    int attribute;  // -1: leave the kernel attribute alone
    plat::Error expected;
  };
  const Case cases[] = {
      {"zero grid x", Dim3(0), Dim3(32), 0, -1, emu::kErrorInvalidConfiguration},
      {"zero grid z", Dim3(1, 1, 0), Dim3(32), 0, -1, emu::kErrorInvalidConfiguration},
      {"zero block", Dim3(1), Dim3(0), 0, -1, emu::kErrorInvalidConfiguration},
      {"1025 threads", Dim3(1), Dim3(1025), 0, -1, emu::kErrorInvalidConfiguration},
      {"default shared limit", Dim3(1), Dim3(32), 48 * 1024, -1, plat::kSuccess},
      {"above the default", Dim3(1), Dim3(32), 48 * 1024 + 1, -1, emu::kErrorInvalidValue},
      {"opt-in maximum", Dim3(1), Dim3(32), 232448, 232448, plat::kSuccess},
      {"above the attribute", Dim3(1), Dim3(32), 230401, 230400, emu::kErrorInvalidValue},
  };
  for (const Case& c : cases) {
    if (c.attribute >= 0) {
      ASSERT_EQ(plat::set_max_dynamic_shared_memory(&empty_kernel, c.attribute), plat::kSuccess);
    }
    plat::launch(c.attribute >= 0 ? &empty_kernel : &other_kernel, c.grid, c.block, c.smem, nullptr,
                 Empty{});
    EXPECT_EQ(plat::get_last_error(), c.expected) << c.name;
    // The error is not sticky: the next query is clean.
    EXPECT_EQ(plat::get_last_error(), plat::kSuccess) << c.name;
  }
  EXPECT_EQ(plat::set_max_dynamic_shared_memory(&empty_kernel, 232449), emu::kErrorInvalidValue);
}

TEST(Runtime, ErrorTextsAreTheRuntimes) {
  EXPECT_STREQ(plat::get_error_string(plat::kSuccess), "no error");
  EXPECT_STREQ(plat::get_error_string(emu::kErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(plat::get_error_string(emu::kErrorInvalidConfiguration),
               "invalid configuration argument");
  EXPECT_STREQ(plat::get_error_string(emu::kErrorLaunchFailure), "unspecified launch failure");
}

TEST(Runtime, DevicePropertiesAreThoseOfACc90Device) {
  unsetenv("VEXEL_EMU_SM_COUNT");
  const plat::DeviceProperties p = plat::device_properties();
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.multiprocessor_count, 132);
  EXPECT_EQ(p.max_shared_memory_per_block_optin, 232448);
  setenv("VEXEL_EMU_SM_COUNT", "78", 1);
  EXPECT_EQ(plat::device_properties().multiprocessor_count, 78);
  setenv("VEXEL_EMU_SM_COUNT", "none", 1);
  EXPECT_THROW(plat::device_properties(), std::invalid_argument);
  unsetenv("VEXEL_EMU_SM_COUNT");
}

struct ClaimParams {
  int* claim;
  int* winners;  // one slot per block, where its winning threads count themselves
};

VEXEL_GLOBAL void claim_kernel(ClaimParams p) {
  if (plat::atomic_compare_exchange(p.claim, 0, 1) == 0) ++p.winners[plat::block_idx().x];
}

TEST(Runtime, MappedHostMemoryIsZeroedAndOneCompareAndSwapClaimsIt) {
  void* host = nullptr;
  void* device = nullptr;
  constexpr std::size_t kBytes = 64;
  ASSERT_EQ(plat::alloc_mapped_host(kBytes, &host, &device), plat::kSuccess);
  EXPECT_EQ(host, device);  // device memory is host memory here
  const auto* bytes = static_cast<const unsigned char*>(host);
  for (std::size_t i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Blocks on several host threads race for the word; exactly one thread wins it.
  constexpr unsigned kBlocks = 64;
  std::vector<int> winners(kBlocks, 0);
  plat::launch(&claim_kernel, Dim3(kBlocks), Dim3(128), 0, nullptr,
               ClaimParams{static_cast<int*>(device), winners.data()});
  ASSERT_EQ(plat::synchronize(), plat::kSuccess);
  EXPECT_EQ(*static_cast<const int*>(host), 1);
  EXPECT_EQ(std::accumulate(winners.begin(), winners.end(), 0), 1);
}

struct TrapParams {
  int* out;
};

VEXEL_GLOBAL void trap_kernel(TrapParams p) {
  if (plat::thread_idx().x == 3) plat::trap();
  plat::sync_threads();
  p.out[plat::thread_idx().x] = 1;  // never reached by anyone: the trap ends the block
}

// Runs in a child process: a trap poisons the emulated context for good, as on the GPU.
// The exit status encodes which step of the expected sequence went wrong.
[[noreturn]] void trap_sequence() {
  std::vector<int> out(64, 0);
  plat::launch(&trap_kernel, Dim3(4), Dim3(64), 0, nullptr, TrapParams{out.data()});
  if (plat::get_last_error() != plat::kSuccess) std::exit(10);  // launches are asynchronous
  for (int v : out)
    if (v != 0) std::exit(11);
  if (plat::synchronize() != emu::kErrorLaunchFailure) std::exit(12);
  if (plat::get_last_error() != emu::kErrorLaunchFailure) std::exit(13);  // sticky
  if (plat::get_last_error() != emu::kErrorLaunchFailure) std::exit(14);
  plat::launch(&empty_kernel, Dim3(1), Dim3(1), 0, nullptr, Empty{});
  if (plat::get_last_error() != emu::kErrorLaunchFailure) std::exit(15);
  void* host = nullptr;
  void* device = nullptr;
  if (plat::alloc_mapped_host(16, &host, &device) != emu::kErrorLaunchFailure) std::exit(16);
  std::exit(0);
}

TEST(RuntimeDeathTest, TrapLeavesAStickyLaunchFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trap_sequence(), testing::ExitedWithCode(0), "");
}

struct FaultParams {
  const int* unmapped;
  int* out;
};

// Thread 5 reads unmapped memory: the GPU reports an illegal address at the next synchronising
// call and the process lives on.
VEXEL_GLOBAL void fault_kernel(FaultParams p) {
  const unsigned t = plat::thread_idx().x;
  p.out[t] = t == 5 ? p.unmapped[t] : 1;
}

[[noreturn]] void fault_sequence() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::vector<int> out(64, 0);
  plat::launch(&fault_kernel, Dim3(3), Dim3(64), 0, nullptr,
               FaultParams{static_cast<const int*>(page), out.data()});
  if (plat::get_last_error() != plat::kSuccess) std::exit(10);
  if (plat::synchronize() != emu::kErrorIllegalAddress) std::exit(11);
  if (plat::get_last_error() != emu::kErrorIllegalAddress) std::exit(12);  // sticky
  std::fprintf(stderr, "%s\n", plat::get_error_string(emu::kErrorIllegalAddress));
  std::exit(0);
}

TEST(RuntimeDeathTest, MemoryFaultInAKernelIsAnIllegalAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_sequence(), testing::ExitedWithCode(0),
              "vexel emulator: illegal memory access at address 0x[0-9a-f]+ \\(kernel .*, block "
              "\\([0-2],0,0\\), "
              "thread 5\\)\n(.|\n)*an illegal memory access was encountered\n");
}

}  // namespace

// A kernel whose name (its symbol, exported for the reports) is longer than any fixed line:
// the fault report must still carry all of it, once. Nothing of its type is in the anonymous
// namespace, so that its symbol is exported.
struct ExportedFaultParams {
  const int* unmapped;
  int* out;
};
template <int... kPadding>
VEXEL_GLOBAL void fault_kernel_with_a_name_as_long_as_a_decode_kernels(ExportedFaultParams p) {
  const unsigned t = vexel::platform::thread_idx().x;
  p.out[t] = t == 5 ? p.unmapped[t] + static_cast<int>(sizeof...(kPadding)) : 1;
}

// A 16-byte vector store to an address that is not 16-byte aligned: the CPU's general-protection
// fault, which reports no address, as the GPU's misaligned access.
VEXEL_GLOBAL void misaligned_store_kernel(unsigned char* buffer) {
  if (vexel::platform::thread_idx().x == 5) {
    asm volatile("xorps %%xmm0, %%xmm0\n\tmovaps %%xmm0, (%0)"
                 :
                 : "r"(buffer + 1)
                 : "xmm0", "memory");
  }
}

// The same store through the platform's vector store, which faults as the GPU does.
VEXEL_GLOBAL void misaligned_vector_store_kernel(unsigned char* buffer) {
  if (vexel::platform::thread_idx().x == 5) vexel::platform::store_global_16(buffer + 8, uint4{});
}

namespace {

[[noreturn]] void long_named_fault_sequence() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::vector<int> out(64, 0);
  plat::launch(&fault_kernel_with_a_name_as_long_as_a_decode_kernels<
                   1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012,
                   1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025,
                   1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038,
                   1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046, 1047, 1048, 1049>,
               Dim3(1), Dim3(64), 0, nullptr,
               ExportedFaultParams{static_cast<const int*>(page), out.data()});
  std::exit(plat::synchronize() == emu::kErrorIllegalAddress ? 0 : 11);
}

[[noreturn]] void misaligned_store_sequence(void (*kernel)(unsigned char*)) {
  alignas(16) static unsigned char buffer[64];
  plat::launch(kernel, Dim3(1), Dim3(64), 0, nullptr, &buffer[0]);
  std::exit(plat::synchronize() == emu::kErrorIllegalAddress ? 0 : 11);
}

// The whole report, with the kernel's whole name and no address where the CPU gives none.
TEST(RuntimeDeathTest, FaultReportsAreWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(long_named_fault_sequence(), testing::ExitedWithCode(0),
              "vexel emulator: illegal memory access at address 0x[0-9a-f]+ \\(kernel void "
              "fault_kernel_with_a_name_as_long_as_a_decode_kernels<1000, 1001, (.*, )?1048, "
              "1049>\\(ExportedFaultParams\\), block \\(0,0,0\\), thread 5\\)\n");
  EXPECT_EXIT(misaligned_store_sequence(&misaligned_store_kernel), testing::ExitedWithCode(0),
              "vexel emulator: illegal memory access \\(misaligned, or of no address the CPU "
              "reports\\) \\(kernel misaligned_store_kernel\\(unsigned char\\*\\), "
              "block \\(0,0,0\\), thread 5\\)\n");
  EXPECT_EXIT(misaligned_store_sequence(&misaligned_vector_store_kernel),
              testing::ExitedWithCode(0),
              "vexel emulator: misaligned 16-byte access at address 0x[0-9a-f]+ \\(kernel "
              "misaligned_vector_store_kernel\\(unsigned char\\*\\), block \\(0,0,0\\), "
              "thread 5\\)\n");
}

VEXEL_GLOBAL void deadlock_kernel(Empty) {
  // Warp 1 skips the block barrier and waits at a named barrier nobody else reaches.
  if (plat::thread_idx().x < 32) {
    plat::sync_threads();
  } else {
    emu::barrier(1, 64, true);
  }
}

TEST(EngineDeathTest, DeadlockIsReportedInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::launch(&deadlock_kernel, Dim3(2), Dim3(64), 0, nullptr, Empty{});
        std::exit(0);
      },
      testing::ExitedWithCode(3),
      "vexel emulator: deadlock in block \\([01],0,0\\): every live thread waits and none can go "
      "on\n"
      "  threads 0-31 wait on block barrier \\(32 of 64 live threads arrived\\)\n"
      "  threads 32-63 wait on barrier 1 \\(32 of 64 threads arrived\\)\n");
}

VEXEL_GLOBAL void partial_warp_kernel(Empty) {
  // Lane 31 leaves before the others shuffle with the full mask.
  if (plat::thread_idx().x == 31) return;
  (void)plat::shfl_xor(kFull, 1, 1);
}

TEST(EngineDeathTest, CollectiveReachedByPartOfItsWarpFailsTheLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::launch(&partial_warp_kernel, Dim3(1), Dim3(32), 0, nullptr, Empty{});
        std::exit(plat::synchronize() == emu::kErrorLaunchFailure ? 0 : 1);
      },
      testing::ExitedWithCode(0), "reached by only part of its warp; lane 31 has exited");
}

// Host threads: each block records the host thread that ran it.
struct HostThreads {
  std::mutex mutex;
  std::set<std::size_t> ids;
};

struct HostThreadParams {
  HostThreads* seen;
};

VEXEL_GLOBAL void host_thread_kernel(HostThreadParams p) {
  if (plat::thread_idx().x != 0) return;
  std::lock_guard<std::mutex> lock(p.seen->mutex);
  p.seen->ids.insert(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

std::size_t host_threads_of_a_grid() {
  HostThreads seen;
  plat::launch(&host_thread_kernel, Dim3(256), Dim3(32), 0, nullptr, HostThreadParams{&seen});
  if (plat::synchronize() != plat::kSuccess) return 0;
  return seen.ids.size();
}

TEST(Engine, HostThreadsFollowTheSettingAndTheCpuAffinity) {
  setenv("VEXEL_EMU_THREADS", "3", 1);
  EXPECT_LE(host_threads_of_a_grid(), 3u);
  setenv("VEXEL_EMU_THREADS", "1", 1);
  EXPECT_EQ(host_threads_of_a_grid(), 1u);
  setenv("VEXEL_EMU_THREADS", "many", 1);
  EXPECT_THROW(host_threads_of_a_grid(), std::invalid_argument);
  unsetenv("VEXEL_EMU_THREADS");
  // Without the setting, a process allowed on two CPUs runs a grid on at most two threads.
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++n;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t threads = host_threads_of_a_grid();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, 2u);
}

}  // namespace
