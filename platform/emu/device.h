// Device-side instructions on the emulated device.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/emu/engine.h"

namespace vexel::platform {

using Index3 = emu::Index3;
using Dim3 = emu::Dim3;

inline Index3 thread_idx() { return emu::current_thread().idx; }
inline Index3 block_idx() { return emu::current_block().idx; }
inline Dim3 block_dim() { return emu::current_block().dim; }
inline Dim3 grid_dim() { return emu::current_block().grid; }

inline unsigned char* dynamic_shared_memory() {
  emu::Block& b = emu::current_block();
  b.window_taken = true;
  return b.shared_window;
}

inline void sync_threads() { emu::sync_threads(); }
inline void sync_warp(std::uint32_t mask) { emu::warp_collective(emu::kSyncWarp, mask, 0, 0); }

namespace detail {
template <class T>
T shuffle(emu::CollectiveKind kind, std::uint32_t mask, T value, int param) {
  static_assert(sizeof(T) == 4 && std::is_trivially_copyable_v<T>, "32-bit shuffles only");
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits = emu::warp_collective(kind, mask, bits, param);
  std::memcpy(&value, &bits, 4);
  return value;
}
}  // namespace detail

template <class T>
T shfl_xor(std::uint32_t mask, T value, int lane_mask) {
  return detail::shuffle(emu::kShuffleXor, mask, value, lane_mask);
}

template <class T>
T shfl(std::uint32_t mask, T value, int src_lane) {
  return detail::shuffle(emu::kShuffleIndex, mask, value, src_lane);
}

// Bit l set for each lane l of `mask` whose `predicate` holds.
inline std::uint32_t ballot(std::uint32_t mask, bool predicate) {
  return emu::warp_collective(emu::kBallot, mask, predicate ? 1u : 0u, 0);
}

// The word's old value; `desired` replaces it if that was `expected`. Blocks run on several host
// threads, so this is a host atomic.
inline int atomic_compare_exchange(int* address, int expected, int desired) {
  std::atomic_ref<int>(*address).compare_exchange_strong(expected, desired);
  return expected;
}

template <class... Args>
void device_printf(const char* format, Args... args) {
  // Flushed at once so the text is ordered with what the host writes to standard error.
  std::printf(format, args...);
  std::fflush(stdout);
}

[[noreturn]] inline void trap() { emu::trap(); }

}  // namespace vexel::platform
