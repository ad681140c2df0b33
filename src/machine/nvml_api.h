// The handful of entry points of NVIDIA's management library (NVML, libnvidia-ml.so.1) that the GPU
// probe and the GPU's holds call, declared from NVIDIA's published API reference: Debian main ships
// no NVML header.
// The agent never links the library; it opens it at run time (machine/nvml.cc) and uses these
// declarations only for the shapes of the functions it looks up. The tests' stand-in library
// defines them, so the compiler holds both sides to the same signatures.
//
// The names are NVIDIA's, kept as the library spells them so that each call can be read against
// NVIDIA's documentation.
#pragma once

// NOLINTBEGIN(readability-identifier-naming): NVIDIA's names.
extern "C" {

// nvmlReturn_t: every call's result. An enum in NVIDIA's header, of int size.
typedef enum nvmlReturn_enum {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_ALREADY_INITIALIZED = 5,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_INSUFFICIENT_SIZE = 7,
  NVML_ERROR_INSUFFICIENT_POWER = 8,
  NVML_ERROR_DRIVER_NOT_LOADED = 9,
  NVML_ERROR_TIMEOUT = 10,
  NVML_ERROR_IRQ_ISSUE = 11,
  NVML_ERROR_LIBRARY_NOT_FOUND = 12,
  NVML_ERROR_FUNCTION_NOT_FOUND = 13,
  NVML_ERROR_CORRUPTED_INFOROM = 14,
  NVML_ERROR_GPU_IS_LOST = 15,
  NVML_ERROR_RESET_REQUIRED = 16,
  NVML_ERROR_OPERATING_SYSTEM = 17,
  NVML_ERROR_LIB_RM_VERSION_MISMATCH = 18,
  NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25,
  NVML_ERROR_UNKNOWN = 999,
} nvmlReturn_t;

// An opaque handle to one GPU.
typedef struct nvmlDevice_st* nvmlDevice_t;

// Device memory in bytes (the first version of the record, the one nvmlDeviceGetMemoryInfo fills).
typedef struct nvmlMemory_st {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
} nvmlMemory_t;

// Percent of the last sample period (1/6 s to 1 s) during which a kernel ran, and during which
// device memory was read or written.
typedef struct nvmlUtilization_st {
  unsigned int gpu;
  unsigned int memory;
} nvmlUtilization_t;

// Buffer sizes that always hold a device's name and UUID, terminating NUL included.
#define NVML_DEVICE_NAME_V2_BUFFER_SIZE 96
#define NVML_DEVICE_UUID_V2_BUFFER_SIZE 96

// The sensors nvmlDeviceGetTemperature reads; the GPU's core is the only one.
typedef enum nvmlTemperatureSensors_enum {
  NVML_TEMPERATURE_GPU = 0,
} nvmlTemperatureSensors_t;

// The versioned record of nvmlDeviceGetTemperatureV: the caller sets the version and the sensor,
// the library the temperature in degrees Celsius.
typedef struct nvmlTemperature_v1_st {
  unsigned int version;
  nvmlTemperatureSensors_t sensorType;
  int temperature;
} nvmlTemperature_v1_t;
typedef nvmlTemperature_v1_t nvmlTemperature_t;
// NVML_STRUCT_VERSION(Temperature, 1): the record's size in the low bits, its version in the top byte.
#define nvmlTemperature_v1 (unsigned int)(sizeof(nvmlTemperature_v1_t) | (1U << 24U))

// One compute process on a GPU, as nvmlDeviceGetComputeRunningProcesses_v3 and _v2 list them.
typedef struct nvmlProcessInfo_st {
  unsigned int pid;
  unsigned long long usedGpuMemory;
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
} nvmlProcessInfo_t;
// The same, as the first, unversioned nvmlDeviceGetComputeRunningProcesses lists them.
typedef struct nvmlProcessInfo_v1_st {
  unsigned int pid;
  unsigned long long usedGpuMemory;
} nvmlProcessInfo_v1_t;

nvmlReturn_t nvmlInit_v2(void);
nvmlReturn_t nvmlShutdown(void);
const char* nvmlErrorString(nvmlReturn_t result);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length);
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory);
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization);

// Optional: a library may lack any of these, and the agent looks each up on its own. The
// temperature: the versioned call that current drivers keep, and the older one it replaces.
nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_t* temperature);
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp);
// The compute processes on a GPU (graphics processes are listed by other calls): *infoCount holds
// the room in `infos` on the way in and the number of processes on the way out; with too little
// room the call fails with NVML_ERROR_INSUFFICIENT_SIZE and *infoCount says how many there are.
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_t* infos);
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v2(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_t* infos);
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses(nvmlDevice_t device, unsigned int* infoCount,
                                                  nvmlProcessInfo_v1_t* infos);

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
