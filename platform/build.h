// Qualifiers and helpers that let one source serve both builds: nvcc for sm_90a, and the
// host compiler against the emulated device (VEXEL_EMULATED).
#pragma once

#if defined(VEXEL_EMULATED)
#define VEXEL_GLOBAL
#define VEXEL_DEVICE inline
#define VEXEL_HOST_DEVICE inline
// Static shared arrays: the fibers of a block share their host thread, and a host thread
// runs one block at a time, so thread-local storage is exactly block-private.
#define VEXEL_SHARED static thread_local
#else
#define VEXEL_GLOBAL __global__
#define VEXEL_DEVICE __device__ __forceinline__
#define VEXEL_HOST_DEVICE __host__ __device__ __forceinline__
#define VEXEL_SHARED __shared__
#endif

namespace vexel::platform {

// Threads of a warp, and the member mask that names all of them.
inline constexpr int kWarpSize = 32;
inline constexpr unsigned kFullWarpMask = 0xffffffffu;

// The part of a source path from the project's top folder on ("vexel_mla/x.cu"), so that
// diagnostics do not depend on where the tree was checked out.
constexpr const char* project_path(const char* path) {
  const char* start = path;
  for (const char* p = path; *p; ++p) {
    const bool sep = p == path || p[-1] == '/';
    if (sep && (*p == 'v' || *p == 't' || *p == 'p')) {
      const char* names[] = {"vexel_mla/", "torch-ext/", "platform/", "tests/", "bench/"};
      for (const char* n : names) {
        const char* a = p;
        const char* b = n;
        while (*b && *a == *b) {
          ++a;
          ++b;
        }
        if (!*b) start = p;
      }
    }
  }
  return start;
}

}  // namespace vexel::platform

#define VEXEL_SOURCE_PATH (::vexel::platform::project_path(__FILE__))
