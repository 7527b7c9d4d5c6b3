/*
 * Checks launches, runs them on the emulated device and keeps their errors in two places. A
 * refused or interrupted launch leaves its code in a thread-local slot, which get_last_error hands
 * out once. A trap or memory fault instead moves a process-wide state from none to pending, and
 * synchronize turns pending into sticky. From then on launches, allocations and limit changes fail
 * with the first fault's code, and nothing here moves the state back.
 */
#include "platform/emu/runtime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vexel::emu {

struct StreamObject {};

namespace {

thread_local Error tl_last_error = kSuccess;

// A trap kills the context. Like the GPU, the launch itself reports success; the failure
// shows at the next synchronising call and, from then on, at every call.
enum FaultState : int { kNoFault, kFaultPending, kFaultSticky };
std::atomic<int> g_fault{kNoFault};
std::atomic<int> g_fault_error{kSuccess};  // what the first failed launch reports

Error sticky_error() { return static_cast<Error>(g_fault_error.load()); }

// Guards the map below; callers hold it for as long as they use the map or an iterator into it.
std::mutex g_attr_mutex;
std::unordered_map<const void*, int>& max_dynamic_shared() {
  // Allocated once and never freed, so calls made during static destruction still find a live map.
  static auto* m = new std::unordered_map<const void*, int>;
  return *m;
}

constexpr unsigned kMaxGridY = 65535;
constexpr unsigned kMaxGridZ = 65535;
constexpr unsigned kMaxBlockZ = 64;

bool valid_configuration(Dim3 grid, Dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.x > 0x7fffffffu || grid.y > kMaxGridY || grid.z > kMaxGridZ) return false;
  if (block.z > kMaxBlockZ) return false;
  return std::uint64_t{block.x} * block.y * block.z <= unsigned(kMaxThreadsPerBlock);
}

}  // namespace

bool failure_injected(InjectedFailure what) {
  // Indexed by the enumerator's value, so the order here must follow InjectedFailure.
  static constexpr const char* kNames[] = {"attribute", "launch", "stack"};
  const char* env = std::getenv("VEXEL_EMU_FAIL");
  return env != nullptr && std::strcmp(env, kNames[static_cast<int>(what)]) == 0;
}

const char* error_string(Error e) {
  switch (e) {
    case kSuccess: return "no error";
    case kErrorInvalidValue: return "invalid argument";
    case kErrorMemoryAllocation: return "out of memory";
    case kErrorInvalidConfiguration: return "invalid configuration argument";
    case kErrorInvalidDevice: return "invalid device ordinal";
    case kErrorIllegalAddress: return "an illegal memory access was encountered";
    case kErrorLaunchOutOfResources: return "too many resources requested for launch";
    case kErrorLaunchFailure: return "unspecified launch failure";
    case kErrorInterrupted: return "the launch was interrupted (SIGINT) and its grid abandoned";
  }
  return "unrecognized error code";
}

// Reading clears the calling thread's slot, so a second call returns kSuccess; a sticky fault is
// returned every time. A fault still pending does not show here.
Error get_last_error() {
  if (g_fault.load() == kFaultSticky) return sticky_error();
  const Error e = tl_last_error;
  tl_last_error = kSuccess;
  return e;
}

Error synchronize() {
  // Only pending becomes sticky: with no fault the exchange fails and the state stays as it was.
  int expected = kFaultPending;
  g_fault.compare_exchange_strong(expected, kFaultSticky);
  return g_fault.load() == kNoFault ? kSuccess : sticky_error();
}

Error alloc_mapped_host(std::size_t bytes, void** host, void** device) {
  if (g_fault.load() == kFaultSticky) return sticky_error();
  *host = *device = std::calloc(1, bytes);
  return *host == nullptr ? kErrorMemoryAllocation : kSuccess;
}

// The limit is kept per kernel address and a later call replaces it. Errors are returned directly
// and do not touch the slot get_last_error reads.
Error set_max_dynamic_shared_memory(const void* kernel, int bytes) {
  if (g_fault.load() == kFaultSticky) return sticky_error();
  if (bytes < 0 || bytes > kMaxDynamicSharedMemoryOptIn ||
      failure_injected(InjectedFailure::attribute)) {
    return kErrorInvalidValue;
  }
  std::lock_guard<std::mutex> lock(g_attr_mutex);
  max_dynamic_shared()[kernel] = bytes;
  return kSuccess;
}

// Returns nothing, so refusals are seen only through get_last_error. A pending fault is tested
// after the arguments: a bad launch still gets its own error, while a valid one is dropped
// silently.
void launch(const Kernel& kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared_bytes) {
  if (g_fault.load() == kFaultSticky) {
    tl_last_error = sticky_error();
    return;
  }
  if (!valid_configuration(grid, block)) {
    tl_last_error = kErrorInvalidConfiguration;
    return;
  }
  if (failure_injected(InjectedFailure::launch)) {
    tl_last_error = kErrorLaunchOutOfResources;
    return;
  }
  int limit = kDefaultMaxDynamicSharedMemory;
  {
    std::lock_guard<std::mutex> lock(g_attr_mutex);
    auto it = max_dynamic_shared().find(kernel.kernel);
    if (it != max_dynamic_shared().end()) limit = it->second;
  }
  // Without an entry in the map the limit is 48 * 1024 = 49152 bytes: 49152 passes, 49153 is
  // refused. The cast cannot wrap, as negative limits are never stored.
  if (dynamic_shared_bytes > std::size_t(limit)) {
    tl_last_error = kErrorInvalidValue;
    return;
  }
  // A dead context runs nothing more.
  if (g_fault.load() != kNoFault) return;
  const GridOutcome outcome = run_grid(kernel, grid, block, dynamic_shared_bytes);
  // Like a launch the GPU refuses: reported by this launch alone, the context lives on.
  if (outcome == GridOutcome::out_of_resources || outcome == GridOutcome::interrupted) {
    tl_last_error =
        outcome == GridOutcome::interrupted ? kErrorInterrupted : kErrorLaunchOutOfResources;
    return;
  }
  if (outcome != GridOutcome::completed) {
    int no_error = kSuccess;
    // The code is stored before the state changes, so whoever sees a fault also finds its error.
    // Both exchanges succeed only from the initial value, which keeps the first failure when
    // launches fail concurrently.
    g_fault_error.compare_exchange_strong(no_error, outcome == GridOutcome::illegal_address
                                                        ? kErrorIllegalAddress
                                                        : kErrorLaunchFailure);
    int no_fault = kNoFault;
    g_fault.compare_exchange_strong(no_fault, kFaultPending);
  }
}

int multiprocessor_count() {
  const char* env = std::getenv("VEXEL_EMU_SM_COUNT");
  if (env == nullptr || *env == '\0') return kDefaultMultiprocessorCount;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(env, &end, 10);
  // Trailing text is refused too: "8x" stops the parse at "x". The largest accepted count is 1 <<
  // 20 = 1048576.
  if (errno != 0 || *end != '\0' || n < 1 || n > 1 << 20) {
    throw std::invalid_argument("VEXEL_EMU_SM_COUNT must be a positive integer, got \"" +
                                std::string(env) + "\"");
  }
  return static_cast<int>(n);
}

Stream default_stream() {
  // The object is empty; only its address matters, and it is the same on every call.
  static StreamObject stream;
  return &stream;
}

void check_device_index(int index) {
  // CPU tensors stand for the one emulated device; they carry index -1.
  if (index > 0) {
    throw std::invalid_argument("the emulated device has index 0, got " + std::to_string(index));
  }
}

}  // namespace vexel::emu
