# The extension module: an abi3 (stable ABI 3.13) library below a thin
# binding layer. Test builds (KESTRO_TESTING) add the kestro._testing
# submodule from tests/python_ext and the emulated unit; a release build
# carries neither.
if(CMAKE_VERSION VERSION_LESS 3.26)
  message(FATAL_ERROR "the Python module needs CMake 3.26 or later (FindPython's stable-ABI component)")
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Cross-built for Windows: the host interpreter runs the generators; the
  # module is compiled against the host's C API headers with the Windows
  # type sizes put over its pyconfig.h, and links an import library of the
  # Windows interpreter's python3.dll, made here from the DLL's exports.
  set(KESTRO_PYTHON3_DLL "" CACHE FILEPATH "The Windows interpreter's python3.dll (cross builds)")
  if(NOT EXISTS "${KESTRO_PYTHON3_DLL}")
    message(FATAL_ERROR "a cross build of the Python module needs KESTRO_PYTHON3_DLL, the path of the Windows python3.dll")
  endif()
  find_package(Python 3.13 REQUIRED COMPONENTS Interpreter)
  include(${CMAKE_CURRENT_LIST_DIR}/python_cross.cmake)
  kestro_python_cross_artifacts("${Python_EXECUTABLE}" "${KESTRO_PYTHON3_DLL}" _kestro_py_include _kestro_py_implib)
  set(Python_INCLUDE_DIR "${_kestro_py_include}" CACHE PATH "" FORCE)
  set(Python_SABI_LIBRARY "${_kestro_py_implib}" CACHE FILEPATH "" FORCE)
endif()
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
if(WIN32)
  # Windows imports a stable-ABI module by its plain name, kestro.pyd.
  set_target_properties(kestro_python PROPERTIES PREFIX "" SUFFIX ".pyd")
endif()
# A symbol left undefined at link time would only show at import: refuse it
# when linking (the Python C API is resolved from the interpreter on ELF
# systems, so there the module is checked after linking instead).
if(MINGW)
  target_link_options(kestro_python PRIVATE -Wl,--no-undefined)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(KESTRO_LDD ldd)
  if(KESTRO_LDD)
    add_custom_command(TARGET kestro_python POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -DLDD=${KESTRO_LDD} -DMODULE=$<TARGET_FILE:kestro_python>
              -P "${CMAKE_CURRENT_LIST_DIR}/check_undefined.cmake"
      VERBATIM)
  endif()
endif()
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
install(TARGETS kestro_python LIBRARY DESTINATION . RUNTIME DESTINATION .)
if(WIN32)
  # The DLLs the module needs that Windows does not have (libusb-1.0, oneTBB)
  # travel beside it.
  install(FILES $<TARGET_RUNTIME_DLLS:kestro_python> DESTINATION .)
endif()

# The module's type stubs: kestro_stubgen links the same type-stub records as
# the module and writes kestro.pyi from them. The wheel carries the file as the
# stub-only package kestro-stubs, where type checkers look for a module's stubs.
# A cross build cannot run its own generator: it takes the one of a native
# build of the same tree (KESTRO_HOST_STUBGEN).
set(_kestro_stub "${CMAKE_CURRENT_BINARY_DIR}/generated/kestro.pyi")
if(CMAKE_CROSSCOMPILING)
  set(KESTRO_HOST_STUBGEN "" CACHE FILEPATH "kestro_stubgen of a native build (cross builds)")
  if(NOT EXISTS "${KESTRO_HOST_STUBGEN}")
    message(FATAL_ERROR "a cross build of the Python module needs KESTRO_HOST_STUBGEN, the kestro_stubgen of a native build")
  endif()
  set(_kestro_stubgen "${KESTRO_HOST_STUBGEN}")
else()
  add_executable(kestro_stubgen "${PROJECT_SOURCE_DIR}/tools/stubgen/main.cpp"
                                "${PROJECT_SOURCE_DIR}/src/python/stub_records.cpp")
  target_include_directories(kestro_stubgen PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kestro_stubgen PRIVATE kestro_warnings)
  set(_kestro_stubgen kestro_stubgen)
endif()
add_custom_command(
  OUTPUT "${_kestro_stub}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
  COMMAND ${_kestro_stubgen} "${_kestro_stub}"
  DEPENDS ${_kestro_stubgen}
  COMMENT "Writing the type stubs"
  VERBATIM)
add_custom_target(kestro_stubs ALL DEPENDS "${_kestro_stub}")
install(FILES "${_kestro_stub}" DESTINATION kestro-stubs RENAME __init__.pyi)
