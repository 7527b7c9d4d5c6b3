// The device an operator runs on: its properties, a scoped device guard and the current
// stream. The sm_90a build takes them from PyTorch's CUDA context.
#pragma once

#include "platform/runtime.h"

#if defined(VEXEL_EMULATED)
namespace vexel::platform {

inline int multiprocessor_count() { return emu::multiprocessor_count(); }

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

}  // namespace vexel::platform

#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>

namespace vexel::platform {

inline int multiprocessor_count() {
  return at::cuda::getCurrentDeviceProperties()->multiProcessorCount;
}

class DeviceGuard {
 public:
  explicit DeviceGuard(int device_index)
      : guard_(static_cast<c10::DeviceIndex>(device_index)) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

inline Stream current_stream(int device_index) {
  return at::cuda::getCurrentCUDAStream(static_cast<c10::DeviceIndex>(device_index)).stream();
}

}  // namespace vexel::platform
#endif
