// Device side of the platform layer: one function per instruction the kernels use.
#pragma once

#include "platform/build.h"

#if defined(VEXEL_EMULATED)
#include "platform/emu/device.h"
#else
#include "platform/cuda/device.cuh"
#endif
