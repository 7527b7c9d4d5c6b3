// The emulated device's runtime: the host-side calls of the CUDA runtime that the launchers
// and operators use, with the real runtime's error codes and texts. Nothing here carries a
// CUDA runtime name: PyTorch's CUDA libraries live in the same process.
#pragma once

#include <cstddef>

#include "platform/emu/engine.h"

namespace vexel::emu {

// The real runtime's numbers, so that diagnostics read the same in both builds.
enum Error : int {
  kSuccess = 0,
  kErrorInvalidValue = 1,
  kErrorMemoryAllocation = 2,
  kErrorInvalidConfiguration = 9,
  kErrorInvalidDevice = 101,
  kErrorIllegalAddress = 700,
  kErrorLaunchOutOfResources = 701,
  kErrorLaunchFailure = 719,
  // None of the runtime's: the host interrupted the launch (SIGINT), which ran part of its grid.
  kErrorInterrupted = 10000,
};

struct StreamObject;
using Stream = StreamObject*;

inline constexpr int kComputeCapabilityMajor = 9;
inline constexpr int kComputeCapabilityMinor = 0;
inline constexpr int kDefaultMultiprocessorCount = 132;
inline constexpr int kMaxDynamicSharedMemoryOptIn = 232448;
inline constexpr int kDefaultMaxDynamicSharedMemory = 48 * 1024;

const char* error_string(Error e);
Error get_last_error();
Error synchronize();

// Device memory is host memory here: both addresses are the same.
Error alloc_mapped_host(std::size_t bytes, void** host, void** device);
Error set_max_dynamic_shared_memory(const void* kernel, int bytes);
// Checks the configuration as the runtime does, then runs the grid to completion, or until a
// SIGINT that the host catches.
void launch(const Kernel& kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes);

int multiprocessor_count();
Stream default_stream();
void check_device_index(int index);

}  // namespace vexel::emu
