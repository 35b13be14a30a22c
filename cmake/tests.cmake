# C++ tests. tests/cpp mirrors src/: cleaning tests need oneTBB, libusb
# backend tests need libusb; every other test runs on the core alone (and so
# also under Wine in the Windows check).
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  set(_gtest_main GTest::gtest_main)
  if(NOT TARGET GTest::gtest_main)
    set(_gtest_main gtest_main gmock)
  else()
    list(APPEND _gtest_main GTest::gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(_gtest_main GTest::gtest_main GTest::gmock)
endif()
include(GoogleTest)

set(_t "${PROJECT_SOURCE_DIR}/tests/cpp")
file(GLOB_RECURSE _all_tests CONFIGURE_DEPENDS "${_t}/*.cpp")
set(_core_tests ${_all_tests})
list(FILTER _core_tests EXCLUDE REGEX "/tests/cpp/(dust|sequences|transport/usb/libusb)/")
set(_clean_tests ${_all_tests})
list(FILTER _clean_tests INCLUDE REGEX "/tests/cpp/(dust|sequences)/")
set(_usb_tests ${_all_tests})
list(FILTER _usb_tests INCLUDE REGEX "/tests/cpp/transport/usb/libusb/")

# What tests share besides the emulated unit (the log capture).
file(GLOB _support_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
add_library(kestro_test_support STATIC ${_support_sources})
target_include_directories(kestro_test_support PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(kestro_test_support PUBLIC kestro_core PRIVATE kestro_warnings)

function(kestro_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE kestro_emulator kestro_test_support ${_gtest_main} kestro_warnings)
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

kestro_test(kestro_tests ${_core_tests})
if(KESTRO_TBB AND TARGET kestro_clean AND _clean_tests)
  kestro_test(kestro_clean_tests ${_clean_tests})
  target_link_libraries(kestro_clean_tests PRIVATE kestro_clean)
endif()
if(KESTRO_USB AND TARGET kestro_usb AND _usb_tests)
  kestro_test(kestro_usb_tests ${_usb_tests})
  target_link_libraries(kestro_usb_tests PRIVATE kestro_usb PkgConfig::LIBUSB)
endif()

# The build refuses what cannot make a working module: options that leave the
# module without USB or cleaning fail at configure time, and a module that
# links with a symbol nothing defines fails after linking.
if(NOT CMAKE_CROSSCOMPILING)
  foreach(_off KESTRO_USB KESTRO_TBB)
    add_test(NAME configure.python_refuses_${_off}_off
             COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${CMAKE_BINARY_DIR}/configure-${_off}-off"
                     -DKESTRO_PYTHON=ON -D${_off}=OFF)
    set_tests_properties(configure.python_refuses_${_off}_off PROPERTIES
      PASS_REGULAR_EXPRESSION "KESTRO_PYTHON needs KESTRO_USB and KESTRO_TBB on")
  endforeach()

  find_program(KESTRO_LDD ldd)
  if(KESTRO_LDD AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(_fixture "${CMAKE_BINARY_DIR}/generated/undefined_fixture.cpp")
    file(WRITE "${_fixture}.new" [=[
// A module that calls one function nobody defines and one the interpreter would.
extern "C" int kestro_fixture_missing(int);
extern "C" int PyFixture_FromInterpreter(int);
extern "C" int kestro_fixture_entry(int x) { return kestro_fixture_missing(x) + PyFixture_FromInterpreter(x); }
]=])
    file(COPY_FILE "${_fixture}.new" "${_fixture}" ONLY_IF_DIFFERENT)
    add_library(kestro_undefined_fixture MODULE "${_fixture}")
    add_test(NAME link.module_with_undefined_symbol_is_refused
             COMMAND "${CMAKE_COMMAND}" -DLDD=${KESTRO_LDD} -DMODULE=$<TARGET_FILE:kestro_undefined_fixture>
                     -P "${PROJECT_SOURCE_DIR}/cmake/check_undefined.cmake")
    set_tests_properties(link.module_with_undefined_symbol_is_refused PROPERTIES
      PASS_REGULAR_EXPRESSION "kestro_fixture_missing"
      FAIL_REGULAR_EXPRESSION "PyFixture_FromInterpreter")
  endif()
endif()
