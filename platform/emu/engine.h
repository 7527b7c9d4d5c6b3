// The emulated device's execution engine: the threads of a block run as cooperatively
// scheduled fibers on one host thread, and the blocks of a grid are spread over a pool of
// host threads. Blocks never talk to each other, so this schedule is exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/build.h"
#include "platform/emu/race_check.h"

namespace vexel::emu {

struct Index3 {
  unsigned x = 0, y = 0, z = 0;
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr Dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

inline constexpr int kWarpSize = platform::kWarpSize;
inline constexpr int kMaxThreadsPerBlock = 1024;
inline constexpr int kNumBarriers = 16;
inline constexpr int kWarpgroupSize = 128;
inline constexpr int kMaxWarpgroups = kMaxThreadsPerBlock / kWarpgroupSize;
inline constexpr int kAsyncCopyBytes = 16;

// What a waiting thread waits on; the deadlock report prints it.
enum class WaitKind : std::uint8_t {
  none,
  barrier,
  warp_collective,
  instruction,
  warpgroup_collective
};

struct Thread {
  void* sp = nullptr;  // saved stack pointer while switched out
  Index3 idx;
  unsigned linear = 0;
  bool runnable = true;
  bool exited = false;
  WaitKind wait = WaitKind::none;
  int wait_id = 0;                  // barrier id or collective kind
  const char* wait_what = nullptr;  // text for instruction waits
  std::uint32_t collective_result = 0;
};

struct Barrier {
  unsigned arrived = 0;
  unsigned expected = 0;
};

// A warp collective in progress: the lanes that have arrived, and what they brought.
struct WarpMeeting {
  std::uint32_t arrived = 0;
  std::uint32_t members = 0;
  int kind = 0;
  std::uint32_t values[kWarpSize] = {};
  int params[kWarpSize] = {};
  const void* payloads[kWarpSize] = {};
};

// The state that the emulated instructions keep for a block (instruction_state.h).
struct InstructionState;
struct FiberIdentity;

struct Block {
  Index3 idx;
  Dim3 dim;
  Dim3 grid;
  unsigned num_threads = 0;
  unsigned live = 0;
  Thread* threads = nullptr;
  unsigned char* shared_window = nullptr;  // dynamic shared memory starts at its offset 0
  bool window_taken = false;               // a thread has asked for the window's address
  std::size_t dynamic_shared_bytes = 0;
  void* scheduler_sp = nullptr;
  // The schedule: rounds over the threads in `order`, each running every runnable thread at
  // its turn; `cursor` is the turn now, and a round in which no thread ran is a deadlock.
  unsigned* order = nullptr;
  unsigned cursor = 0;
  bool progressed = false;
  FiberIdentity* running = nullptr;  // the host thread's record of the fiber it runs
  bool aborted = false;
  bool illegal_address = false;  // aborted by a memory fault, not by a trap
  Barrier barriers[kNumBarriers];
  WarpMeeting warps[kMaxThreadsPerBlock / kWarpSize];
  InstructionState* instructions = nullptr;  // what the instructions keep of the block
  RaceCheck* race = nullptr;                 // null when the check is off
  // Schedule exploration: the block's random stream, when a seed is set.
  bool explore = false;
  std::uint64_t seed = 0;
  std::uint64_t rng = 0;
};

// The next number of the block's random stream.
std::uint64_t next_random(Block& b);
// The block's schedule takes the unusual branch one time in `odds`, when exploring.
inline bool explore_chance(Block& b, unsigned odds) {
  return b.explore && next_random(b) % odds == 0;
}

// The block and thread of the running fiber, read at nearly every emulated instruction. Each
// fiber stack lies in a region aligned to its size, and the bytes just above the stack's top
// name them, so kernel code finds them from its stack pointer: no thread-local look-up,
// which in a shared object costs a __tls_get_addr call. (Initial-exec TLS would avoid the call
// too, but the loader's static TLS reserve is too small for this module's thread-local block,
// which holds the kernels' static shared arrays.) Only code on a fiber stack may call these.
// A region's size is a multiple of what one way of a cache holds, so at the same place in every
// region the stack tops and identities of a block's threads would share a few cache sets and
// evict one another at every switch; the top is lowered by a colour that the region's address
// gives, which spreads them over the sets.
struct FiberIdentity {
  Block* block = nullptr;
  Thread* thread = nullptr;
};
inline constexpr std::uintptr_t kFiberRegionBytes = std::uintptr_t{512} * 1024;
inline constexpr std::size_t kFiberGuardBytes = 4096;
inline constexpr std::uintptr_t kFiberIdentityBytes = 64;
inline constexpr std::uintptr_t kFiberColours = 64;
inline constexpr std::uintptr_t kFiberColourStep = 17 * 64;  // cache lines, an odd number of them
// The identity of the fiber whose region starts at `region`; the stack's top is its address.
inline std::uintptr_t fiber_identity_address(std::uintptr_t region) {
  const std::uintptr_t n = region / kFiberRegionBytes;
  const std::uintptr_t colour = (n ^ n / kFiberColours) % kFiberColours;
  return region + kFiberRegionBytes - kFiberIdentityBytes - colour * kFiberColourStep;
}
inline FiberIdentity& running_fiber() {
  std::uintptr_t sp;
  asm("movq %%rsp, %0" : "=r"(sp));
  return *reinterpret_cast<FiberIdentity*>(fiber_identity_address(sp & ~(kFiberRegionBytes - 1)));
}
inline Block& current_block() { return *running_fiber().block; }
inline Thread& current_thread() { return *running_fiber().thread; }

// Suspends the current thread until another one wakes it.
void wait(WaitKind kind, int id, const char* what = nullptr);
// Lets every other runnable thread of the block run before the current one goes on.
void yield_now();
void wake(Thread& t);

// Ends the current block as a device trap does; the launch fails.
[[noreturn]] void trap();
// Reports a misuse the hardware would not survive (printf-style), then traps.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Barrier `id` counts `count` arriving threads; `sync` waits for the rest, arrive does not.
void barrier(int id, unsigned count, bool sync);
// Block barrier over every thread that has not exited.
void sync_threads();

enum CollectiveKind : int {
  kSyncWarp = 1,
  kShuffleXor,
  kShuffleIndex,
  kBallot,
  kMatrixStore,
  kNamedBarrier
};
std::uint32_t warp_collective(CollectiveKind kind, std::uint32_t mask, std::uint32_t value,
                              int param);
// A warp collective whose effect the last arriving lane carries out, over every member's
// payload (indexed by lane; null for lanes outside `mask`).
void warp_collective_run(CollectiveKind kind, std::uint32_t mask, const void* payload,
                         void (*run)(const void* const* payloads, std::uint32_t members));
// The member mask of the current thread's whole warp (its lanes that exist in the block).
std::uint32_t whole_warp_mask();

// The instructions' side of the block's life: their state, fresh, for a block of `threads`
// threads; what a thread leaves in flight when it exits; the threads of the warpgroup at its
// MMA wait, for the deadlock report.
InstructionState& start_block_instructions(unsigned threads);
void instructions_thread_exit(Thread& t);
unsigned warpgroup_wait_arrivals(const Block& b, int warpgroup);

// One kernel launch as the engine sees it: a type-erased entry and its parameter bytes.
struct Kernel {
  void (*invoke)(const void* kernel, const void* params);
  const void* kernel;
  const void* params;
};

// A grid ends when its blocks complete, or at the first trap or memory fault of a block, or
// when the host cannot give a block the fiber stacks it needs.
enum class GridOutcome { completed, trapped, illegal_address, out_of_resources, interrupted };
GridOutcome run_grid(const Kernel& kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes);

// A test hook, off by default: VEXEL_EMU_FAIL=attribute fails the request for a kernel's
// dynamic shared memory (as a GPU with less of it does), =launch refuses launches for want of
// resources, and =stack fails the mapping of fiber stacks (a host out of memory).
enum class InjectedFailure { attribute, launch, stack };
bool failure_injected(InjectedFailure what);

// The blocks of the grids running now, finished and in all: a long launch's progress, for
// the host to show while it runs.
struct GridProgress {
  std::uint64_t finished;
  std::uint64_t total;
};
GridProgress grid_progress();

}  // namespace vexel::emu
