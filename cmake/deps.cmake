# Third-party dependencies: Debian's packages on Linux; for the mingw-w64
# cross build, {fmt} and spdlog are used header-only from the same headers.
find_package(Threads REQUIRED)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Stage only the fmt and spdlog header trees, so that no other host header
  # leaks into the Windows build.
  set(_kestro_hdr "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${_kestro_hdr}")
  foreach(_d fmt spdlog)
    if(NOT EXISTS "${_kestro_hdr}/${_d}")
      file(CREATE_LINK "/usr/include/${_d}" "${_kestro_hdr}/${_d}" SYMBOLIC)
    endif()
  endforeach()
  add_library(kestro_fmt INTERFACE)
  target_include_directories(kestro_fmt SYSTEM INTERFACE "${_kestro_hdr}")
  target_compile_definitions(kestro_fmt INTERFACE FMT_HEADER_ONLY=1 SPDLOG_FMT_EXTERNAL=1)
  add_library(kestro_spdlog INTERFACE)
  target_link_libraries(kestro_spdlog INTERFACE kestro_fmt)
else()
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  add_library(kestro_fmt INTERFACE)
  target_link_libraries(kestro_fmt INTERFACE fmt::fmt)
  add_library(kestro_spdlog INTERFACE)
  target_link_libraries(kestro_spdlog INTERFACE spdlog::spdlog fmt::fmt)
endif()

if(KESTRO_USB)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # The Windows libusb-1.0 DLL is linked directly (GNU ld reads a DLL's
    # exports as an import library) and declared from Debian's header of the
    # same API; the DLL travels beside the module.
    set(KESTRO_LIBUSB_DLL "" CACHE FILEPATH "The Windows libusb-1.0.dll to link and ship")
    if(NOT EXISTS "${KESTRO_LIBUSB_DLL}")
      message(FATAL_ERROR "KESTRO_USB needs KESTRO_LIBUSB_DLL, the path of a Windows x64 libusb-1.0.dll")
    endif()
    if(NOT EXISTS "/usr/include/libusb-1.0/libusb.h")
      message(FATAL_ERROR "KESTRO_USB needs libusb.h (apt-get install libusb-1.0-0-dev)")
    endif()
    set(_kestro_usb_hdr "${CMAKE_BINARY_DIR}/host-headers/libusb")
    file(MAKE_DIRECTORY "${_kestro_usb_hdr}")
    file(COPY_FILE "/usr/include/libusb-1.0/libusb.h" "${_kestro_usb_hdr}/libusb.h" ONLY_IF_DIFFERENT)
    add_library(PkgConfig::LIBUSB SHARED IMPORTED)
    set_target_properties(PkgConfig::LIBUSB PROPERTIES
      IMPORTED_LOCATION "${KESTRO_LIBUSB_DLL}"
      IMPORTED_IMPLIB "${KESTRO_LIBUSB_DLL}"
      INTERFACE_INCLUDE_DIRECTORIES "${_kestro_usb_hdr}")
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  endif()
endif()
if(KESTRO_TBB)
  # A cross build names the oneTBB it built with TBB_DIR.
  find_package(TBB REQUIRED)
endif()

# Warnings for our own code only. They are errors only where KESTRO_WERROR
# asks for it (the project's CI scripts): a user's newer compiler, with
# warnings this code has never met, must still build the module.
add_library(kestro_warnings INTERFACE)
if(MSVC)
  # Not made errors for cl: no MSVC build runs in CI to keep them at zero.
  target_compile_options(kestro_warnings INTERFACE /W4 /permissive- /Zc:__cplusplus /utf-8)
else()
  target_compile_options(kestro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
  if(KESTRO_WERROR)
    target_compile_options(kestro_warnings INTERFACE -Werror)
  endif()
endif()

# GCC false positives, switched off only in the files where they show (not
# in the warning set above, so that every other file keeps them).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # kestro_gcc_quiet(warning file...): -Wno-<warning> on these files of src/.
  function(kestro_gcc_quiet warning)
    list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/src/")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "-Wno-${warning}")
  endfunction()
  # GCC 12 at -O3 takes "literal" + std::string for a memcpy of overlapping ranges.
  kestro_gcc_quiet(restrict log/filter.cpp protocol/caps/caps.cpp util/text.cpp python/module.cpp)
  # GCC 12 at -O3 takes the unused ScannerError of Session::open's Result for uninitialized.
  kestro_gcc_quiet(maybe-uninitialized session/session.cpp)
endif()
