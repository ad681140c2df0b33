// CUDA_VISIBLE_DEVICES, read the way CUDA reads it. The llama.cpp programs the agent starts inherit
// its environment, so where the variable names GPUs they run on those alone; the probe, the busy
// test and the hardware report then look at the same GPUs, and one agent per GPU judges and
// reports its own card only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::machine {

// The variable's entries up to the first one CUDA would not take, in its order. Entries are
// indices of the driver's enumeration (nvidia-smi's and NVML's order) or, when the first entry
// begins "GPU-", UUIDs or leading parts of them.
struct VisibleList {
  bool by_uuid = false;
  std::vector<int64_t> indices;
  std::vector<std::string> uuids;

  bool empty() const { return indices.empty() && uuids.empty(); }
};

// The variable's value; nullopt when it is unset, and every GPU is visible.
std::optional<std::string> cuda_visible_devices();

// Reads a value as CUDA does: comma-separated entries, blanks around an index ignored. An index
// entry is read up to its first character that is not a digit ("1gpu" is 1); an entry without
// digits, a negative one, or one of another kind than the first ends the list. Naming one GPU
// twice leaves none visible, and so do an empty value and MIG instances ("MIG-..."), which this
// agent does not tell apart from their GPU.
VisibleList parse_visible(std::string_view value);

// The driver indices `list` makes visible on a machine of `count` GPUs whose UUIDs by index are
// `uuids` (needed for a list by UUID only), in the list's order. An index past the last GPU, or a
// UUID part that names no GPU or several, ends the list there.
std::vector<int64_t> resolve_visible(const VisibleList& list, int64_t count, const std::vector<std::string>& uuids);

}  // namespace hv::machine
