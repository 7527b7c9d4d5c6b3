// Emulated async copies, proxy fence, named barriers and the 8x8 matrix store.
#include "platform/instructions.h"

#include <cmath>
#include <cstring>

#include <cute/atom/copy_traits_sm90.hpp>

#include "platform/emu/instruction_state.h"

namespace vexel::emu {
namespace {

constexpr unsigned kMatrixStoreRegisters = 4;
constexpr unsigned kHalfBits = 16;
constexpr unsigned kRegisterBits = 32;
constexpr unsigned kByteBits = 8;

bool in_window(const Block& b, const unsigned char* p) {
  return p >= b.shared_window && p < b.shared_window + b.dynamic_shared_bytes;
}

// Where each 16-bit half of each lane's registers goes: the lane whose address names the row,
// and the byte offset in that row. From CuTe's traits: SrcLayout maps (lane, register bit) to a
// bit of the four 8x8 matrices, DstLayout maps (address lane, row bit) to the same bits.
struct StorePlace {
  std::uint8_t lane;
  std::uint8_t byte;
};
using StorePlaces = StorePlace[kWarpSize][kMatrixStoreRegisters][2];

const StorePlaces& store_places() {
  static const auto table = [] {
    struct Table {
      StorePlaces places;
    } t{};
    using Traits = cute::Copy_Traits<cute::SM90_U32x4_STSM_N>;
    const auto src = typename Traits::SrcLayout{};
    const auto dst_inverse = cute::left_inverse(typename Traits::DstLayout{});
    for (int lane = 0; lane < kWarpSize; ++lane) {
      for (unsigned r = 0; r < kMatrixStoreRegisters; ++r) {
        for (unsigned h = 0; h < 2; ++h) {
          const int bit = src(lane, static_cast<int>(r * kRegisterBits + h * kHalfBits));
          const int dst = dst_inverse(bit);  // address lane + 32 * bit within its row
          t.places[lane][r][h] = {static_cast<std::uint8_t>(dst % kWarpSize),
                                  static_cast<std::uint8_t>(dst / kWarpSize / kByteBits)};
        }
      }
    }
    return t;
  }();
  return table.places;
}

struct StorePayload {
  unsigned char* row;
  std::uint32_t regs[kMatrixStoreRegisters];
  const Site* site;
};

std::uint32_t chunk_of(const Block& b, const unsigned char* p) {
  return static_cast<std::uint32_t>((p - b.shared_window) / kAsyncCopyBytes);
}

// Writes a copy's data into shared memory.
void land_data(Block& b, ThreadCopies& own, PendingCopy& c) {
  c.landed = true;
  if (c.src) {
    std::memcpy(c.dst, c.src, kAsyncCopyBytes);
  } else {
    std::memset(c.dst, 0, kAsyncCopyBytes);
  }
  if (in_window(b, c.dst)) {
    InstructionState& s = instructions_of(b);
    if (s.unfenced.empty()) s.unfenced.assign(b.dynamic_shared_bytes / kAsyncCopyBytes, 0);
    const std::uint32_t chunk = chunk_of(b, c.dst);
    ++s.unfenced[chunk];
    ++s.unfenced_copies;
    own.unfenced.push_back(chunk);
  }
}

void run_matrix_store(const void* const* payloads, std::uint32_t) {
  const StorePlaces& places = store_places();
  Block& b = current_block();
  // Each row is one chunk, written for the lane that names it.
  if (b.race) {
    const unsigned first = current_thread().linear / kWarpSize * kWarpSize;
    for (int lane = 0; lane < kWarpSize; ++lane) {
      const auto& p = *static_cast<const StorePayload*>(payloads[lane]);
      if (in_window(b, p.row)) {
        b.race->write(first + static_cast<unsigned>(lane), chunk_of(b, p.row), Access::matrix_store,
                      false, *p.site);
      }
    }
  }
  for (int lane = 0; lane < kWarpSize; ++lane) {
    const auto& p = *static_cast<const StorePayload*>(payloads[lane]);
    for (unsigned r = 0; r < kMatrixStoreRegisters; ++r) {
      for (unsigned h = 0; h < 2; ++h) {
        const StorePlace& place = places[lane][r][h];
        const auto half = static_cast<std::uint16_t>(p.regs[r] >> (h * kHalfBits));
        auto* row = static_cast<const StorePayload*>(payloads[place.lane])->row;
        std::memcpy(row + place.byte, &half, sizeof half);
      }
    }
  }
}

void run_nothing(const void* const*, std::uint32_t) {}

}  // namespace

std::uint32_t shared_address(const void* p) {
  const Block& b = current_block();
  const auto* c = static_cast<const unsigned char*>(p);
  if (!in_window(b, c)) {
    fail(
        "shared address of %p: not in the block's dynamic shared memory (%zu bytes), the "
        "emulated shared window",
        p, b.dynamic_shared_bytes);
  }
  return static_cast<std::uint32_t>(c - b.shared_window);
}

void matrix_store_x4(void* row_address, const std::uint32_t (&regs)[4], const Site& site) {
  if (reinterpret_cast<std::uintptr_t>(row_address) % kAsyncCopyBytes != 0) {
    fail("matrix store: row address %p is not 16-byte aligned", row_address);
  }
  const StorePayload payload{
      static_cast<unsigned char*>(row_address), {regs[0], regs[1], regs[2], regs[3]}, &site};
  warp_collective_run(kMatrixStore, platform::kFullWarpMask, &payload, &run_matrix_store);
}

void load_shared_16(const void* shared_src, void* value, const Site& site) {
  Block& b = current_block();
  if (reinterpret_cast<std::uintptr_t>(shared_src) % kAsyncCopyBytes != 0) {
    fail("shared load of 16 bytes: address %p is not 16-byte aligned", shared_src);
  }
  const auto* src = static_cast<const unsigned char*>(shared_src);
  if (b.race && in_window(b, src)) {
    b.race->read(current_thread().linear, chunk_of(b, src), Access::shared_load, site);
  }
  std::memcpy(value, src, kAsyncCopyBytes);
}

void load_global_16(const void* global_src, void* value) {
  if (reinterpret_cast<std::uintptr_t>(global_src) % kAsyncCopyBytes != 0) {
    fail("global load of 16 bytes: address %p is not 16-byte aligned", global_src);
  }
  std::memcpy(value, global_src, kAsyncCopyBytes);
}

void check_bulk_prefetch(const void* global_src, std::uint32_t bytes, const Site& site) {
  if (reinterpret_cast<std::uintptr_t>(global_src) % kAsyncCopyBytes != 0 || bytes == 0 ||
      bytes % kAsyncCopyBytes != 0) {
    fail(
        "bulk L2 prefetch of %u bytes from %p at %s:%d: the address and the size must be "
        "multiples of 16 bytes",
        bytes, global_src, site.file_name(), static_cast<int>(site.line()));
  }
}

void store_shared_16(void* shared_dst, const void* value, const Site& site) {
  Block& b = current_block();
  if (reinterpret_cast<std::uintptr_t>(shared_dst) % kAsyncCopyBytes != 0) {
    fail("shared store of 16 bytes: address %p is not 16-byte aligned", shared_dst);
  }
  auto* dst = static_cast<unsigned char*>(shared_dst);
  if (b.race && in_window(b, dst)) {
    b.race->write(current_thread().linear, chunk_of(b, dst), Access::shared_store, false, site);
  }
  std::memcpy(dst, value, kAsyncCopyBytes);
}

void async_copy(void* shared_dst, const void* global_src, bool valid, const Site& site) {
  Block& b = current_block();
  Thread& t = current_thread();
  if (reinterpret_cast<std::uintptr_t>(shared_dst) % kAsyncCopyBytes != 0 ||
      (valid && reinterpret_cast<std::uintptr_t>(global_src) % kAsyncCopyBytes != 0)) {
    fail("async copy of 16 bytes from %p to %p: both addresses must be 16-byte aligned", global_src,
         shared_dst);
  }
  auto* dst = static_cast<unsigned char*>(shared_dst);
  if (b.race && in_window(b, dst)) {
    b.race->write(t.linear, chunk_of(b, dst), Access::async_copy, true, site);
  }
  const auto* src = valid ? static_cast<const unsigned char*>(global_src) : nullptr;
  ThreadCopies& own = instructions_of(b).threads[t.linear];
  PendingCopy& c = own.copies.issue();
  c = {dst, src, false};
  // The hardware may land the copy at any moment up to its wait; exploring, it sometimes
  // lands at once.
  if (explore_chance(b, 2)) land_data(b, own, c);
}

void async_copy_commit() {
  const Block& b = current_block();
  instructions_of(b).threads[current_thread().linear].copies.commit();
}

void async_copy_wait(int pending) {
  land_async_copies(current_thread(),
                    pending < 0 ? kAllCopies : static_cast<std::uint32_t>(pending));
}

void land_async_copies(Thread& t, std::uint32_t keep) {
  Block& b = current_block();
  ThreadCopies& own = instructions_of(b).threads[t.linear];
  own.copies.complete(keep, [&](PendingCopy* copies, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      PendingCopy& c = copies[i];
      if (!c.landed) land_data(b, own, c);
      if (b.race && in_window(b, c.dst)) b.race->land(t.linear, chunk_of(b, c.dst));
    }
  });
}

void fence_async_shared() {
  Block& b = current_block();
  InstructionState& s = instructions_of(b);
  ThreadCopies& own = s.threads[current_thread().linear];
  for (std::uint32_t chunk : own.unfenced) --s.unfenced[chunk];
  s.unfenced_copies -= static_cast<std::uint32_t>(own.unfenced.size());
  own.unfenced.clear();
}

InstructionState& start_block_instructions(unsigned threads) {
  // Never freed, as the block it serves: its buffers are reused by every block of the host
  // thread.
  static thread_local InstructionState* state = new InstructionState;
  state->threads.resize(threads);
  for (ThreadCopies& t : state->threads) {
    t.copies.clear();
    t.unfenced.clear();
  }
  state->unfenced.clear();
  state->unfenced_copies = 0;
  reset_warpgroups(*state);
  return *state;
}

void instructions_thread_exit(Thread& t) {
  // Copies in flight still land; the hardware completes them after the thread is gone.
  land_async_copies(t, kAllCopies);
  warpgroup_thread_exit(t);
}

void named_barrier(unsigned id, unsigned num_threads, bool sync) {
  if (id < platform::kNamedBarrierBase || id >= static_cast<unsigned>(kNumBarriers)) {
    fail("named barrier: hardware barrier %u is outside %u..%d", id, platform::kNamedBarrierBase,
         kNumBarriers - 1);
  }
  if (num_threads == 0 || num_threads % kWarpSize != 0) {
    fail("named barrier %u: thread count %u is not a positive multiple of the warp size", id,
         num_threads);
  }
  // bar.sync and bar.arrive are warp-aligned: the whole warp executes them together.
  warp_collective_run(kNamedBarrier, whole_warp_mask(), nullptr, &run_nothing);
  barrier(static_cast<int>(id), num_threads, sync);
}

// From the format: 4 exponent bits of bias 7 and 3 mantissa bits, subnormals below 2^-6, 448
// the largest finite value, 0x7f NaN. The value is rounded to a multiple of its binade's step
// (2^(e - 3), 2^-9 below the normal range) to nearest even; the step's multiple then is the code.
std::uint8_t f32_to_e4m3(float x) {
  constexpr float kMaxNormal = 448.0f;
  constexpr int kMinExponent = -6;
  constexpr int kMantissaBits = 3;
  constexpr int kBias = 7;
  if (std::isnan(x)) return 0x7f;
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0;
  const float a = std::fabs(x);
  if (a >= kMaxNormal) return sign | 0x7e;  // satfinite: beyond it, infinities included
  int exponent = 0;
  std::frexp(a, &exponent);
  const int e = a < std::ldexp(1.0f, kMinExponent) ? kMinExponent : exponent - 1;
  // Exact in double; rint rounds to nearest even in the default rounding mode.
  const int steps =
      static_cast<int>(std::rint(std::ldexp(static_cast<double>(a), kMantissaBits - e)));
  // A step count of 16 carries into the next exponent, as the code's layout does.
  return sign |
         static_cast<std::uint8_t>(((e + kBias) << kMantissaBits) + steps - (1 << kMantissaBits));
}

}  // namespace vexel::emu
