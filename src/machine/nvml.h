// The GPUs as NVIDIA's management library (NVML, libnvidia-ml.so.1) reports them, asked inside the
// agent. nvidia-smi answers the same questions, but each answer is a new process that, where
// nothing keeps the driver open, initialises the driver and wakes the GPU; on a desktop the agent
// asks every few seconds. The library is opened at run time by its soname (the loader's usual
// search, so LD_LIBRARY_PATH counts), initialised on the first question and kept for the agent's
// lifetime; a machine without it never opens it again and keeps to nvidia-smi. Where a GPU may
// runtime-suspend (a laptop's: machine/runtime_pm.h) the library is shut down after each question
// instead, since an initialised library holds the GPU awake.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "machine/probes.h"
#include "machine/visible.h"

namespace hv::machine {

// What is opened unless a test says otherwise: the driver's library.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// The cards `visible` leaves (every card when nullopt), in its order, with the figures nvidia-smi's
// query gives: the name without surrounding blanks, total memory in MiB (bytes / 1 MiB, rounded
// down), the GPU utilisation (unknown where the card does not support it), and, when `visible` is
// given, the index and the UUID. A card without a name is left out, as nvidia-smi's line for it
// would be. Fails when the library cannot be opened or initialised, lists no GPU, or any call
// fails (a lost GPU, a driver in trouble): the caller then asks nvidia-smi, whose answer and
// error texts are the agent's rules. A failed initialisation is tried again at the next question.
//
// The library's calls run on a thread of their own, waited for within a time limit and until the
// stop context ends (bound_nvml): a wedged driver can hold a call for ever, and it must neither hold
// the agent's stop nor freeze the metrics. A call past its limit fails the question ("nvml: no
// answer within 5s") and is left to its thread; until it returns every question fails at once
// ("nvml: an earlier call has not returned"), and the caller falls back to nvidia-smi, which has a
// time limit of its own. A question cut short by the stop fails with the stop's error (wrapped).
hv::Result<std::vector<GpuCard>> nvml_cards(const std::optional<VisibleList>& visible);

// The GPU core's temperature of each card `visible` leaves, in its order, in degrees Celsius:
// nvmlDeviceGetTemperatureV where the library has it, else nvmlDeviceGetTemperature. Fails as
// nvml_cards does, and when a card cannot tell its temperature.
hv::Result<std::vector<int64_t>> nvml_temperatures(const std::optional<VisibleList>& visible);

// The process ids of the compute processes (CUDA and the like; not the graphics ones, such as the
// desktop's compositor) on the cards `visible` leaves: nvmlDeviceGetComputeRunningProcesses_v3,
// else _v2, else the first version. A card that does not support the call lists none. Fails as
// nvml_cards does.
hv::Result<std::vector<int64_t>> nvml_compute_pids(const std::optional<VisibleList>& visible);

// How long one question may take: as long as a run of nvidia-smi.
inline constexpr std::chrono::seconds kNvmlTimeLimit{5};

// Bounds every question from now on by `limit` and by `stop` (the agent's stop context).
void bound_nvml(const Context& stop, Clock::duration limit = kNvmlTimeLimit);

// For tests: closes the library if it is open, and has the next question open `name` (a soname or
// a path) instead.
void use_nvml_library(std::string name);

}  // namespace hv::machine
