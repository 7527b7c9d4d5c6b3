// Device-side instructions for sm_90a.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vexel::platform {

using Index3 = uint3;

__device__ __forceinline__ uint3 thread_idx() { return threadIdx; }
__device__ __forceinline__ uint3 block_idx() { return blockIdx; }
__device__ __forceinline__ dim3 block_dim() { return blockDim; }
__device__ __forceinline__ dim3 grid_dim() { return gridDim; }

__device__ __forceinline__ unsigned char* dynamic_shared_memory() {
  extern __shared__ __align__(1024) unsigned char vexel_dynamic_smem[];
  return vexel_dynamic_smem;
}

__device__ __forceinline__ void sync_threads() { __syncthreads(); }
__device__ __forceinline__ void sync_warp(std::uint32_t mask) { __syncwarp(mask); }

template <class T>
__device__ __forceinline__ T shfl_xor(std::uint32_t mask, T value, int lane_mask) {
  return __shfl_xor_sync(mask, value, lane_mask);
}

template <class T>
__device__ __forceinline__ T shfl(std::uint32_t mask, T value, int src_lane) {
  return __shfl_sync(mask, value, src_lane);
}

// Bit l set for each lane l of `mask` whose `predicate` holds.
__device__ __forceinline__ std::uint32_t ballot(std::uint32_t mask, bool predicate) {
  return __ballot_sync(mask, predicate);
}

// The word's old value; `desired` replaces it if that was `expected`.
__device__ __forceinline__ int atomic_compare_exchange(int* address, int expected, int desired) {
  return atomicCAS(address, expected, desired);
}

template <class... Args>
__device__ __forceinline__ void device_printf(const char* format, Args... args) {
  printf(format, args...);
}

[[noreturn]] __device__ __forceinline__ void trap() {
  __trap();
  __builtin_unreachable();
}

}  // namespace vexel::platform
