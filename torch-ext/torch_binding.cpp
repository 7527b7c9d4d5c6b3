// Operator registration. Loading the shared object registers the operators under the module's
// name (module_entry.cpp); the Python module itself carries nothing.
#include "torch-ext/torch_binding.h"

#include <torch/library.h>

#if defined(VEXEL_EMULATED)
// A bare enumerator name, so that c10::DispatchKey::VEXEL_DISPATCH_KEY below expands to
// c10::DispatchKey::CPU.
#define VEXEL_DISPATCH_KEY CPU  // CPU tensors stand for the emulated device's memory
#else
#define VEXEL_DISPATCH_KEY CUDA
#endif

extern const char vexel_module_name[];

// TORCH_LIBRARY written out, since the namespace is a string of another unit.
static void register_operators(torch::Library& m);
// Runs while the shared object loads. DEF claims the namespace, which PyTorch allows one library
// to do; std::nullopt sets no library-wide dispatch key, so each impl names its own.
static const torch::detail::TorchLibraryInit registration(torch::Library::DEF, &register_operators,
                                                          vexel_module_name, std::nullopt, __FILE__,
                                                          __LINE__);

void register_operators(torch::Library& m) {
  // A schema int is int64_t in the kernel's signature and a float is double. For 4 sequences the
  // second returned tensor, num_splits, has 5 entries.
  m.def(
      "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::get_mla_metadata);
  // Sizes may be symbolic here, but the partition count still comes from the current device's
  // multiprocessor count, so tracing depends on the device too.
  m.impl("get_mla_metadata", c10::DispatchKey::Meta, &vexel::get_mla_metadata_meta);
  // vcache_ must start at kcache's address. The partition is scheduled over tokens times query
  // heads per cache head: 2 tokens and 16 query heads over 1 cache head make 32 rows.
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! "
      "seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! "
      "tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mha_fwd_kvcache_mla);
  m.impl("mha_fwd_kvcache_mla", c10::DispatchKey::Meta, &vexel::mha_fwd_kvcache_mla_meta);
  m.def(
      "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, Tensor "
      "block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, Tensor kv_scale) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla_fp8", c10::DispatchKey::VEXEL_DISPATCH_KEY,
         &vexel::mha_fwd_kvcache_mla_fp8);
  m.impl("mha_fwd_kvcache_mla_fp8", c10::DispatchKey::Meta, &vexel::mha_fwd_kvcache_mla_fp8_meta);
  m.def(
      "mla_metadata(Tensor cache_seqlens, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("mla_metadata", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_metadata);
  m.impl("mla_metadata", c10::DispatchKey::Meta, &vexel::mla_metadata_meta);
  // The two partition tensors come together or not at all; one alone raises. A single query token
  // turns causal off.
  m.def(
      "mla_decode(Tensor q, Tensor kv_cache, Tensor block_table, Tensor cache_seqlens, Tensor? "
      "tile_scheduler_metadata, Tensor? num_splits, float softmax_scale, bool causal, Tensor? "
      "kv_scale) -> Tensor[]");
  m.impl("mla_decode", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_decode);
  m.impl("mla_decode", c10::DispatchKey::Meta, &vexel::mla_decode_meta);
  // Results come back only through the buffers, which may not overlap the inputs or each other. A
  // workspace needs (sequences + partitions) * heads_k * rows * 513 floats: 2 sequences, 3
  // partitions, 1 head and 4 rows take 41040 bytes.
  m.def(
      "mla_decode_into(Tensor q, Tensor kv_cache, Tensor block_table, Tensor cache_seqlens, "
      "Tensor? "
      "tile_scheduler_metadata, Tensor? num_splits, float softmax_scale, bool causal, Tensor? "
      "kv_scale, Tensor(a!) out, Tensor(b!)? softmax_lse, Tensor(c!)? workspace=None) -> ()");
  m.impl("mla_decode_into", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_decode_into);
  // With a real q, a meta out or softmax_lse raises here instead of returning with nothing
  // computed.
  m.impl("mla_decode_into", c10::DispatchKey::Meta, &vexel::mla_decode_into_meta);
  // Each query token becomes a sequence of its own, so a batch of 2 with 3 tokens needs a
  // num_splits of 7 entries.
  m.def(
      "mla_decode_sparse(Tensor q, Tensor kv_cache, Tensor indices, Tensor? "
      "tile_scheduler_metadata, Tensor? num_splits, float softmax_scale) -> Tensor[]");
  m.impl("mla_decode_sparse", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::mla_decode_sparse);
  m.impl("mla_decode_sparse", c10::DispatchKey::Meta, &vexel::mla_decode_sparse_meta);
  m.def(
      "mla_decode_sparse_into(Tensor q, Tensor kv_cache, Tensor indices, Tensor? "
      "tile_scheduler_metadata, Tensor? num_splits, float softmax_scale, Tensor(a!) out, "
      "Tensor(b!)? softmax_lse, Tensor(c!)? workspace=None) -> ()");
  m.impl("mla_decode_sparse_into", c10::DispatchKey::VEXEL_DISPATCH_KEY,
         &vexel::mla_decode_sparse_into);
  m.impl("mla_decode_sparse_into", c10::DispatchKey::Meta, &vexel::mla_decode_sparse_into_meta);
  // Slot 130 is page 2, offset 2. An FP8 cache requires kv_scale; the other cache types reject it.
  m.def(
      "write_kv_cache(Tensor(a!) kv_cache, Tensor new_latent, Tensor slot_mapping, Tensor? "
      "kv_scale=None, Tensor? rope=None) -> ()");
  m.impl("write_kv_cache", c10::DispatchKey::VEXEL_DISPATCH_KEY, &vexel::write_kv_cache);
  m.impl("write_kv_cache", c10::DispatchKey::Meta, &vexel::write_kv_cache_meta);
  // What the package reads of the build, through the operators of its own namespace.
  m.def("decode_workspace_size(int sequences, int heads_k, int rows, int partitions) -> int",
        &vexel::decode_workspace_size);
  // These take no tensors to dispatch on, so the function is given to def itself, which infers no
  // device key.
  m.def("configuration() -> str", &vexel::configuration);
  // The decodes and writes only enqueue work, so a kernel's failure surfaces here or in a later
  // call's device check.
  m.def("synchronize() -> ()", &vexel::synchronize);
  m.def("device_properties() -> int[]", &vexel::device_properties);
  m.def("library_file() -> str", &vexel::library_file);
#if defined(VEXEL_EMULATED)
  m.def("emulator_progress() -> int[]", &vexel::emulator_progress);
  // A GPU's tensors reach this build where the GPU is not the one the kernels are built for.
  for (const char* name : {"get_mla_metadata", "mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8",
                           "mla_metadata", "mla_decode", "mla_decode_into", "mla_decode_sparse",
                           "mla_decode_sparse_into", "write_kv_cache"}) {
    // Boxed, since one function serves nine signatures and reads the arguments from the stack. An
    // operator that gains a device kernel above needs its name in this list to give the same
    // error.
    m.impl(name, c10::DispatchKey::CUDA,
           torch::CppFunction::makeFromBoxedFunction<&vexel::refuse_gpu_tensors>());
  }
#endif
}
