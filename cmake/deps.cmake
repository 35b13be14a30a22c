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
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
endif()
if(KESTRO_TBB)
  find_package(TBB REQUIRED)
endif()

# Warnings for our own code only.
add_library(kestro_warnings INTERFACE)
target_compile_options(kestro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string inserts as overlapping copies at -O2 and above
  # (a false positive in its own headers), and at -O3 it reports the
  # inactive member of a std::variant as maybe uninitialized when a Result
  # holding a move-only record is returned.
  target_compile_options(kestro_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()
