# Cross build for the STM32H743 (Cortex-M7, double-precision FPU, hard float ABI).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(H7_CPU_FLAGS "-mcpu=cortex-m7 -mthumb -mfpu=fpv5-d16 -mfloat-abi=hard")
# Full debug information in every build type, also through link-time optimisation: it lives in
# the ELF's debug sections only, the flash image does not change.
set(CMAKE_C_FLAGS_INIT "${H7_CPU_FLAGS} -g")
set(CMAKE_ASM_FLAGS_INIT "${H7_CPU_FLAGS} -g")
set(CMAKE_CXX_FLAGS_INIT "${H7_CPU_FLAGS} -g -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${H7_CPU_FLAGS} -g -nostartfiles -Wl,--gc-sections --specs=nano.specs")

set(H7_TARGET ON)
