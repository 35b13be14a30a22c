# The emulated unit: the scanner's side of the protocol, for tests only.
file(GLOB_RECURSE KESTRO_EMULATOR_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/emulator/*.cpp")
add_library(kestro_emulator STATIC ${KESTRO_EMULATOR_SOURCES})
target_include_directories(kestro_emulator PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(kestro_emulator PUBLIC kestro_core PRIVATE kestro_warnings)
# The unit works out every sample of every pass from its film model, and a
# test compares the planes with that model's ground truth: unoptimized, the
# emulator's own arithmetic outweighs the code under test many times over
# (the sanitizer builds and the Windows test build are Debug builds). It is
# built optimized in every configuration; the sanitizers still instrument it
# where they are on, and the code under test stays as its build type makes
# it. Its arithmetic is integer only, so its samples are the same either way.
# KESTRO_EMULATOR_OPTIMIZED=OFF leaves it unoptimized, for stepping through it
# in a debugger.
option(KESTRO_EMULATOR_OPTIMIZED "Build the emulated unit optimized in Debug builds too" ON)
if(KESTRO_EMULATOR_OPTIMIZED AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kestro_emulator PRIVATE $<$<CONFIG:Debug>:-O2>)
endif()
