// The device an operator runs on: its properties, a scoped device guard, the current device
// and its current stream. The sm_90a build takes them from PyTorch's CUDA context.
#pragma once

#include "platform/runtime.h"

namespace vexel::platform {
struct DeviceProperties {
  int major;
  int minor;
  int multiprocessor_count;
  int max_shared_memory_per_block_optin;
};
}  // namespace vexel::platform

#if defined(VEXEL_EMULATED)
namespace vexel::platform {

// Properties of the current device.
inline DeviceProperties device_properties() {
  return {emu::kComputeCapabilityMajor, emu::kComputeCapabilityMinor, emu::multiprocessor_count(),
          emu::kMaxDynamicSharedMemoryOptIn};
}

class DeviceGuard {
 public:
  explicit DeviceGuard(int device_index) { emu::check_device_index(device_index); }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;
};

inline Stream current_stream(int device_index) {
  emu::check_device_index(device_index);
  return emu::default_stream();
}

// The one emulated device.
inline int current_device() { return 0; }

}  // namespace vexel::platform

#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>

namespace vexel::platform {

// Properties of the current device, from PyTorch's cache.
inline DeviceProperties device_properties() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->major, p->minor, p->multiProcessorCount, static_cast<int>(p->sharedMemPerBlockOptin)};
}

class DeviceGuard {
 public:
  explicit DeviceGuard(int device_index) : guard_(static_cast<c10::DeviceIndex>(device_index)) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

inline Stream current_stream(int device_index) {
  return at::cuda::getCurrentCUDAStream(static_cast<c10::DeviceIndex>(device_index)).stream();
}

inline int current_device() { return c10::cuda::current_device(); }

}  // namespace vexel::platform
#endif
