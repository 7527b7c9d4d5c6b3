// Process-ending checks of the launch code and the device-side assertion of the kernels.
// Neither throws: a violated launch invariant or a runtime error ends the process.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/build.h"
#include "platform/runtime.h"

#define VEXEL_ASSERT_FORMAT "Assertion failed (%s:%d): %s\n"
#define VEXEL_CUDA_ERROR_FORMAT "CUDA error (%s:%d): %s\n"
#define VEXEL_DEVICE_CHECK_FORMAT "Device check failed (%s:%d): %s: %s %d, value %d\n"

#define VEXEL_ASSERT(cond)                                                           \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, VEXEL_ASSERT_FORMAT, VEXEL_SOURCE_PATH, __LINE__, #cond); \
      std::exit(1);                                                                  \
    }                                                                                \
  } while (0)

#define VEXEL_CHECK_RUNTIME(call)                                                \
  do {                                                                           \
    const ::vexel::platform::Error vexel_status_ = (call);                       \
    if (vexel_status_ != ::vexel::platform::kSuccess) {                          \
      std::fprintf(stderr, VEXEL_CUDA_ERROR_FORMAT, VEXEL_SOURCE_PATH, __LINE__, \
                   ::vexel::platform::get_error_string(vexel_status_));          \
      std::exit(1);                                                              \
    }                                                                            \
  } while (0)

#define VEXEL_CHECK_LAUNCH() VEXEL_CHECK_RUNTIME(::vexel::platform::get_last_error())

// Device side: every thread that sees the violation prints, then the launch traps.
#define VEXEL_DEVICE_ASSERT(cond)                                                                \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      ::vexel::platform::device_printf(VEXEL_ASSERT_FORMAT, VEXEL_SOURCE_PATH, __LINE__, #cond); \
      ::vexel::platform::trap();                                                                 \
    }                                                                                            \
  } while (0)

// Device side, for caller data only the device can read: a violation stops every thread that
// sees it before the value can address memory. The thread for which `reporter` holds prints
// which check failed, for which sequence or partition, and the offending value; `meet` is a
// barrier of the threads that see the same violation, so that none traps (which ends the block)
// before the report is out and the group reports once.
#define VEXEL_DEVICE_CHECK(cond, reporter, meet, what, unit, index, value)                       \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      if (reporter) {                                                                            \
        ::vexel::platform::device_printf(VEXEL_DEVICE_CHECK_FORMAT, VEXEL_SOURCE_PATH, __LINE__, \
                                         what, unit, static_cast<int>(index),                    \
                                         static_cast<int>(value));                               \
      }                                                                                          \
      meet;                                                                                      \
      ::vexel::platform::trap();                                                                 \
    }                                                                                            \
  } while (0)
