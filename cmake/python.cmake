# The extension module: an abi3 (stable ABI 3.13) library below a thin
# binding layer. Test builds (KESTRO_TESTING) add the kestro._testing
# submodule from tests/python_ext and the emulated unit; a release build
# carries neither.
find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.SABIModule)

file(GLOB KESTRO_PY_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/python/*.cpp")
if(KESTRO_TESTING)
  file(GLOB KESTRO_PY_TESTING_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/python_ext/*.cpp")
  list(APPEND KESTRO_PY_SOURCES ${KESTRO_PY_TESTING_SOURCES})
endif()

# The module's ICC profiles, generated as byte arrays into the build tree.
set(_kestro_icc_generator "${PROJECT_SOURCE_DIR}/tools/icc/make_profiles.py")
set(_kestro_icc_source "${CMAKE_CURRENT_BINARY_DIR}/generated/icc_profiles.cpp")
set(_kestro_icc_options "")
if(MSVC)
  set(_kestro_icc_options --arrays)
endif()
add_custom_command(
  OUTPUT "${_kestro_icc_source}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
  COMMAND "${Python_EXECUTABLE}" "${_kestro_icc_generator}" ${_kestro_icc_options} "${_kestro_icc_source}"
  DEPENDS "${_kestro_icc_generator}"
  COMMENT "Generating the ICC profiles"
  VERBATIM)
# The generated source holds its arrays as very long string literals (as
# array initialisers for MSVC, which caps a string literal's length).
set_source_files_properties("${_kestro_icc_source}" PROPERTIES
  COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wno-overlength-strings>")
list(APPEND KESTRO_PY_SOURCES "${_kestro_icc_source}")

Python_add_library(kestro_python MODULE USE_SABI 3.13 WITH_SOABI ${KESTRO_PY_SOURCES})
set_target_properties(kestro_python PROPERTIES OUTPUT_NAME kestro)
target_link_libraries(kestro_python PRIVATE kestro_core kestro_warnings)
if(TARGET kestro_usb)
  target_link_libraries(kestro_python PRIVATE kestro_usb)
endif()
if(TARGET kestro_clean)
  target_link_libraries(kestro_python PRIVATE kestro_clean)
endif()
if(KESTRO_TESTING)
  target_link_libraries(kestro_python PRIVATE kestro_emulator)
  target_include_directories(kestro_python PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(kestro_python PRIVATE KESTRO_TESTING=1)
endif()
install(TARGETS kestro_python LIBRARY DESTINATION .)

# The module's type stubs: kestro_stubgen links the same type-stub records as
# the module and writes kestro.pyi from them. The wheel carries the file as the
# stub-only package kestro-stubs, where type checkers look for a module's stubs.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(kestro_stubgen "${PROJECT_SOURCE_DIR}/tools/stubgen/main.cpp"
                                "${PROJECT_SOURCE_DIR}/src/python/stub_records.cpp")
  target_include_directories(kestro_stubgen PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kestro_stubgen PRIVATE kestro_warnings)
  set(_kestro_stub "${CMAKE_CURRENT_BINARY_DIR}/generated/kestro.pyi")
  add_custom_command(
    OUTPUT "${_kestro_stub}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
    COMMAND kestro_stubgen "${_kestro_stub}"
    DEPENDS kestro_stubgen
    COMMENT "Writing the type stubs"
    VERBATIM)
  add_custom_target(kestro_stubs ALL DEPENDS "${_kestro_stub}")
  install(FILES "${_kestro_stub}" DESTINATION kestro-stubs RENAME __init__.pyi)
endif()
