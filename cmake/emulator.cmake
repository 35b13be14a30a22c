# The emulated unit: the scanner's side of the protocol, for tests only.
file(GLOB_RECURSE KESTRO_EMULATOR_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/emulator/*.cpp")
add_library(kestro_emulator STATIC ${KESTRO_EMULATOR_SOURCES})
target_include_directories(kestro_emulator PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(kestro_emulator PUBLIC kestro_core PRIVATE kestro_warnings)
