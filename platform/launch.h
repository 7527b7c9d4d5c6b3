// Kernel launch and the maximum-dynamic-shared-memory attribute. The kernel takes one
// parameter record by value; launch errors are read back with get_last_error().
#pragma once

#include <cstddef>

#include "platform/runtime.h"

#if defined(VEXEL_EMULATED)
namespace vexel::platform {

template <class Params>
void launch(void (*kernel)(Params), Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes, Stream,
            const Params& params) {
  // Stream order holds trivially: the emulated device runs each grid to completion.
  struct Invoke {
    static void run(const void* k, const void* p) {
      reinterpret_cast<void (*)(Params)>(const_cast<void*>(k))(*static_cast<const Params*>(p));
    }
  };
  emu::launch({&Invoke::run, reinterpret_cast<const void*>(kernel), &params}, grid, block,
              dynamic_shared_bytes);
}

template <class Params>
Error set_max_dynamic_shared_memory(void (*kernel)(Params), int bytes) {
  return emu::set_max_dynamic_shared_memory(reinterpret_cast<const void*>(kernel), bytes);
}

}  // namespace vexel::platform

#else
namespace vexel::platform {

template <class Params>
void launch(void (*kernel)(Params), Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes,
            Stream stream, const Params& params) {
  kernel<<<grid, block, dynamic_shared_bytes, stream>>>(params);
}

template <class Params>
Error set_max_dynamic_shared_memory(void (*kernel)(Params), int bytes) {
  return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

}  // namespace vexel::platform
#endif
