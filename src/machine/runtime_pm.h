// Whether the machine's NVIDIA GPUs sleep, from the kernel's runtime power management in sysfs. A
// laptop's discrete GPU suspends seconds after its last user lets go of it, and draws watts more
// for as long as anything (an NVML handle, a run of nvidia-smi) holds it awake; a suspended GPU
// runs nothing, so it needs no question to know it is idle.
#pragma once

#include <string>

namespace hv::machine {

// Where the kernel's sysfs is read: $HV_SYSFS_ROOT when set and not blank (a container that
// mounts the host's sysfs elsewhere; the tests' stand-in tree), else /sys.
std::string sysfs_root();

// Whether every device the nvidia driver has bound (the PCI addresses listed under
// ROOT/bus/pci/drivers/nvidia/) is runtime-suspended (ROOT/bus/pci/devices/ADDRESS/power/
// runtime_status reads "suspended"). False where there is no such device, or one is awake,
// waking, unreadable or without runtime power management: then only the GPU itself can tell.
bool nvidia_gpus_suspended(const std::string& root = sysfs_root());

// Whether any device the nvidia driver has bound may runtime-suspend (its power/control reads
// "auto", as on laptops): then whatever holds the driver open (NVML initialised) keeps it awake.
bool nvidia_gpus_may_suspend(const std::string& root = sysfs_root());

}  // namespace hv::machine
