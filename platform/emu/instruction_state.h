// What the emulated instructions keep of a block while it runs: each thread's async copies in
// flight, each warpgroup's MMAs in flight, and which shared-memory chunks a proxy fence has
// not yet ordered. The engine holds it only by pointer (Block::instructions).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/emu/engine.h"
#include "platform/emu/pending.h"

namespace vexel::emu {

// A 16-byte asynchronous global->shared copy that has been issued and whose covering wait has
// not come yet; under schedule exploration its data may already have landed.
struct PendingCopy {
  unsigned char* dst;
  const unsigned char* src;  // null: zero fill
  bool landed;
};

struct ThreadCopies {
  PendingQueue<PendingCopy> copies;
  std::vector<std::uint32_t> unfenced;  // chunks its landed copies wrote since its last fence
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

// The register A operand of an MMA in flight: each thread's registers as it issued the MMA, and
// where it read them from (null for a thread that has not issued it yet).
struct RegisterA {
  std::uint32_t values[kWarpgroupSize][4];
  const std::uint32_t* registers[kWarpgroupSize];
};

// A warpgroup MMA issued and not executed yet: the uniform part, and the register A operand of
// the form that has one. Records are created and dropped in bulk, so they stay small.
struct MmaRecord {
  std::uint32_t code = 0;
  std::uint64_t desc_a = 0, desc_b = 0;
  std::uint32_t accumulators = 0;  // index in Warpgroup::accumulators
  std::uint32_t issuer = 0;
  Site site = {};
  std::uint64_t operand_digest = 0;   // of its shared operands when its last thread issued it
  std::vector<std::uint32_t> chunks;  // the shared chunks it reads, for the race check
  std::uint32_t reads = 0;            // the race check's name of those reads
  std::unique_ptr<RegisterA> a;       // from Warpgroup::spare_a; null without register A
};

// Accumulator registers that MMAs in flight own. Their contents are undefined on the GPU until
// the covering wait, so each thread's registers hold a NaN pattern meanwhile and the values
// live here, in the 64 x N tile the MMAs accumulate into: each thread puts its values in place
// as it issues its first MMA on them, unless that MMA starts from zero. A pattern changed at
// the wait means the thread wrote them in flight.
struct InFlightAccumulators {
  float* d[kWarpgroupSize] = {};
  int count = 0;                       // floats per thread
  const std::uint32_t* map = nullptr;  // thread t's value v is tile[map[t * count + v]]
  int refs = 0;                        // MMAs in flight on them; 0: the entry is free
  std::vector<float> tile;
};

// Warpgroup MMA state: the instructions since the last wait meeting (as the first thread issued
// them, so that every other thread is checked against them), and the MMAs still pending.
struct Warpgroup {
  std::vector<WarpgroupOp> log;
  std::uint32_t position[kWarpgroupSize] = {};  // each thread's next entry of log
  PendingQueue<MmaRecord> mmas;                 // issued and not executed
  std::vector<InFlightAccumulators> accumulators;
  std::vector<std::unique_ptr<RegisterA>> spare_a;  // register A buffers of retired MMAs
  std::vector<const RegisterA*> a_in_flight;        // those of the MMAs in `mmas`
  unsigned arrived = 0;                             // threads at the wait meeting
  unsigned exited = 0;
  bool fenced = false;  // a wgmma fence since the last wait meeting
};

// The fp32 operand tiles of an MMA (the accumulators are InFlightAccumulators::tile).
struct MmaTiles {
  static constexpr int kM = 64, kK = 16, kMaxN = 256;
  alignas(64) float a[kM * kK];
  alignas(64) float b[kK * kMaxN];
};

// The shared-window offsets of the 16-byte chunks that one descriptor names for an operand of
// one shape, in the order the operand decode reads them. They depend on the descriptor and the
// shape only, so they are worked out once and shared by the decode and the race check.
struct OperandChunks {
  std::uint64_t desc = 0;
  std::uint32_t shape = 0;  // mn extent << 1 | MN-major; 0: the entry is empty
  std::vector<std::uint32_t> offsets;
};

struct InstructionState {
  std::vector<ThreadCopies> threads;
  Warpgroup warpgroups[kMaxWarpgroups];
  // Per 16-byte chunk of the shared window: landed async copies that no proxy fence covers yet
  // (sized on the first landing).
  std::vector<std::uint32_t> unfenced;
  std::uint32_t unfenced_copies = 0;  // their sum: when 0, no MMA operand needs a look
  // Scratch of the instructions, kept from block to block of the host thread.
  std::vector<std::uint32_t> scratch;
  std::unique_ptr<MmaTiles> mma_tiles;
  // Operand chunk offsets, direct-mapped by descriptor and shape (a collision recomputes).
  static constexpr int kOperandChunkSlotBits = 8;
  std::vector<OperandChunks> operand_chunks;
  MmaTiles& tiles() {
    if (!mma_tiles) mma_tiles = std::make_unique<MmaTiles>();
    return *mma_tiles;
  }
};

inline InstructionState& instructions_of(const Block& b) { return *b.instructions; }

// Lands the thread's pending async copies that a wait keeping `keep` committed groups covers,
// in issue order; every one of them, the open group's too, for kAllCopies.
inline constexpr std::uint32_t kAllCopies = PendingQueue<PendingCopy>::kAll;
void land_async_copies(Thread& t, std::uint32_t keep);
// A new block's warpgroups; what an exiting thread leaves its warpgroup.
void reset_warpgroups(InstructionState& s);
void warpgroup_thread_exit(const Thread& t);

}  // namespace vexel::emu
