// The emulated device's execution engine: the threads of a block run as cooperatively
// scheduled fibers on one host thread, and the blocks of a grid are spread over a pool of
// host threads. Blocks never talk to each other, so this schedule is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/emu/race_check.h"

namespace vexel::emu {

struct Index3 {
  unsigned x = 0, y = 0, z = 0;
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr Dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

inline constexpr int kWarpSize = 32;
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

// A 16-byte asynchronous global->shared copy that has been issued and whose covering wait has
// not come yet; under schedule exploration its data may already have landed.
struct PendingCopy {
  unsigned char* dst;
  const unsigned char* src;  // null: zero fill
  std::uint32_t group;       // the thread's copy group it belongs to
  bool landed;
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
  std::vector<PendingCopy> copies;  // in issue order
  std::uint32_t copy_groups = 0;    // copy groups committed so far; the open one has this number
  std::vector<std::uint32_t>
      unfenced;  // shared-window chunks its landed copies wrote since its last proxy fence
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

// One warpgroup instruction as every thread of the warpgroup must issue it: the opcode with its
// immediates, and the operands that must agree.
struct WarpgroupOp {
  std::uint32_t code = 0;
  std::uint64_t operands[2] = {};
  std::uint32_t mma = 0;     // for an MMA: its index in Warpgroup::mmas
  std::uint32_t issuer = 0;  // the thread that issued it first
  std::uint32_t issued = 0;  // threads that have issued it
};

// A warpgroup MMA issued and not executed yet: the uniform part, and each thread's registers.
struct MmaRecord {
  std::uint32_t code = 0;
  std::uint64_t desc_a = 0, desc_b = 0;
  std::uint32_t accumulators = 0;  // index in Warpgroup::accumulators
  std::uint32_t issuer = 0;
  Site site = {};
  std::uint64_t operand_digest = 0;  // of its shared operands when its last thread issued it
  float* d[kWarpgroupSize] = {};
  std::uint32_t a[kWarpgroupSize][4] = {};                // register A operand, read at issue
  const std::uint32_t* a_registers[kWarpgroupSize] = {};  // where it was read from
};

// Accumulator registers that MMAs in flight own. Their contents are undefined on the GPU until
// the covering wait, so each thread's registers hold a NaN pattern meanwhile and the values
// live here; a pattern changed at the wait means the thread wrote them in flight.
struct InFlightAccumulators {
  float* d[kWarpgroupSize] = {};
  int count = 0;  // floats per thread
  int refs = 0;   // MMAs in flight on them; 0: the entry is free
  std::vector<float> saved;
};

// Warpgroup MMA state: the instructions since the last wait meeting (as the first thread issued
// them, so that every other thread is checked against them), and the MMAs still pending.
struct Warpgroup {
  std::vector<WarpgroupOp> log;
  std::uint32_t position[kWarpgroupSize] = {};  // each thread's next entry of log
  std::vector<MmaRecord> mmas;                  // issued and not executed, in issue order
  std::vector<InFlightAccumulators> accumulators;
  std::vector<std::uint32_t> group_ends;  // committed groups not executed: end index in mmas
  unsigned arrived = 0;                   // threads at the wait meeting
  unsigned exited = 0;
  bool fenced = false;  // a wgmma fence since the last wait meeting
};

struct Block {
  Index3 idx;
  Dim3 dim;
  Dim3 grid;
  unsigned num_threads = 0;
  unsigned live = 0;
  Thread* threads = nullptr;
  unsigned char* shared_window = nullptr;  // dynamic shared memory starts at its offset 0
  std::size_t dynamic_shared_bytes = 0;
  void* scheduler_sp = nullptr;
  bool aborted = false;
  bool illegal_address = false;  // aborted by a memory fault, not by a trap
  Barrier barriers[kNumBarriers];
  WarpMeeting warps[kMaxThreadsPerBlock / kWarpSize];
  Warpgroup warpgroups[kMaxWarpgroups];
  // Per 16-byte chunk of the shared window: landed async copies that no proxy fence covers yet
  // (sized on the first landing).
  std::vector<std::uint32_t> unfenced;
  RaceCheck* race = nullptr;  // null when the check is off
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

Block& current_block();
Thread& current_thread();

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

// Lands the thread's pending async copies of groups below `group_limit` (all of them for
// UINT32_MAX), in issue order.
void land_async_copies(Thread& t, std::uint32_t group_limit);
// Writes a copy's data into shared memory.
void land_data(Block& b, Thread& t, PendingCopy& c);
// The exiting thread leaves its warpgroup; it fails if the warpgroup has issued an
// instruction that the thread has not.
void warpgroup_thread_exit(const Thread& t);

// One kernel launch as the engine sees it: a type-erased entry and its parameter bytes.
struct Kernel {
  void (*invoke)(const void* kernel, const void* params);
  const void* kernel;
  const void* params;
};

// A grid ends when its blocks complete, or at the first trap or memory fault of a block.
enum class GridOutcome { completed, trapped, illegal_address };
GridOutcome run_grid(const Kernel& kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes);

}  // namespace vexel::emu
