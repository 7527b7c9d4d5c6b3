// Host side of the platform layer: errors, streams, launches and the kernel attribute.
// Launch templates need nvcc in the sm_90a build, so only kernel units include launch.h;
// this header is safe for any host translation unit.
#pragma once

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
}  // namespace vexel::platform

#else
#include <cuda_runtime_api.h>

namespace vexel::platform {
using Error = cudaError_t;
using Stream = cudaStream_t;
using Dim3 = dim3;
inline constexpr Error kSuccess = cudaSuccess;
inline Error get_last_error() { return cudaGetLastError(); }
inline const char* get_error_string(Error e) { return cudaGetErrorString(e); }
inline Error synchronize() { return cudaDeviceSynchronize(); }
}  // namespace vexel::platform
#endif
