// Checks of the launch code and the device-side assertion of the kernels. A violated launch
// invariant or a runtime error throws vexel::LaunchError with its text; the operators raise it
// to the caller as a RuntimeError, and nothing here ends the process.
#pragma once

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/build.h"
#include "platform/runtime.h"

#define VEXEL_ASSERT_FORMAT "Assertion failed (%s:%d): %s\n"
#define VEXEL_CUDA_ERROR_FORMAT "CUDA error (%s:%d): %s\n"
#define VEXEL_DEVICE_CHECK_FORMAT "Device check failed (%s:%d): %s: %s %d, value %lld\n"
// A recorded check that names a column of the block table too. Values (and so columns, which one
// call prints in the value's place) are 64-bit: a cache slot is.
#define VEXEL_DEVICE_CHECK_COLUMN_FORMAT \
  "Device check failed (%s:%d): %s: %s %d, column %lld, value %lld\n"

namespace vexel {

struct LaunchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws the text of `format` (one of the two above) without its line end.
[[noreturn]] inline void throw_launch_error(const char* format, const char* file, int line,
                                            const char* what) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, format, file, line, what);
  const std::size_t length = n <= 0 ? 0 : std::min<std::size_t>(n, sizeof text) - 1;
  throw LaunchError(std::string(text, length));
}

}  // namespace vexel

#define VEXEL_ASSERT(cond)                                                                  \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      ::vexel::throw_launch_error(VEXEL_ASSERT_FORMAT, VEXEL_SOURCE_PATH, __LINE__, #cond); \
    }                                                                                       \
  } while (0)

#define VEXEL_CHECK_RUNTIME(call)                                                       \
  do {                                                                                  \
    const ::vexel::platform::Error vexel_status_ = (call);                              \
    if (vexel_status_ != ::vexel::platform::kSuccess) {                                 \
      ::vexel::throw_launch_error(VEXEL_CUDA_ERROR_FORMAT, VEXEL_SOURCE_PATH, __LINE__, \
                                  ::vexel::platform::get_error_string(vexel_status_));  \
    }                                                                                   \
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
// sees it before the value can address memory. The thread for which `reporter` holds records it
// at `record` (a DeviceCheckRecord, or null), so that the host's error names it, and prints
// which check failed, for which sequence or partition, and the offending value; `meet` is a
// barrier of the threads that see the same violation, so that none traps (which ends the block)
// before the report is out and the group reports once. Needs vexel_mla/check_kernel.h.
#define VEXEL_DEVICE_CHECK(cond, record, reporter, meet, what, unit, index, value)        \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      if (reporter) {                                                                     \
        ::vexel::check_detail::record_and_print_check(                                    \
            record, VEXEL_SOURCE_PATH, VEXEL_DEVICE_VIOLATION(what, unit, index, value)); \
      }                                                                                   \
      meet;                                                                               \
      ::vexel::platform::trap();                                                          \
    }                                                                                     \
  } while (0)
