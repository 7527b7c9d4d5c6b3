// Host side of the platform layer: errors, streams, launches, the kernel attribute and mapped
// host memory. alloc_mapped_host gives zeroed page-locked host memory that the current device
// reaches at `*device`; the host can still read it after a kernel fault ends the context.
// Launch templates need nvcc in the sm_90a build, so only kernel units include launch.h;
// this header is safe for any host translation unit.
#pragma once

#include <cstddef>

#if defined(VEXEL_EMULATED)
#include "platform/emu/runtime.h"

namespace vexel::platform {
using Error = emu::Error;
using Stream = emu::Stream;
using Dim3 = emu::Dim3;
inline constexpr Error kSuccess = emu::kSuccess;
inline Error get_last_error() { return emu::get_last_error(); }
inline const char* get_error_string(Error e) { return emu::error_string(e); }
inline Error synchronize() { return emu::synchronize(); }
inline Error alloc_mapped_host(std::size_t bytes, void** host, void** device) {
  return emu::alloc_mapped_host(bytes, host, device);
}
}  // namespace vexel::platform

#else
#include <cuda_runtime_api.h>

#include <cstring>

namespace vexel::platform {
using Error = cudaError_t;
using Stream = cudaStream_t;
using Dim3 = dim3;
inline constexpr Error kSuccess = cudaSuccess;
inline Error get_last_error() { return cudaGetLastError(); }
inline const char* get_error_string(Error e) { return cudaGetErrorString(e); }
inline Error synchronize() { return cudaDeviceSynchronize(); }
inline Error alloc_mapped_host(std::size_t bytes, void** host, void** device) {
  Error e = cudaHostAlloc(host, bytes, cudaHostAllocMapped);
  if (e != kSuccess) return e;
  std::memset(*host, 0, bytes);
  return cudaHostGetDevicePointer(device, *host, 0);
}
}  // namespace vexel::platform
#endif
