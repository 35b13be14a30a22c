# The library is split by what it needs from the platform:
#   kestro_core   everything platform-independent plus the still-image layer
#                 (Win32 on Windows; elsewhere a layer where no path opens)
#   kestro_usb    the libusb-1.0 backend of the USB access layer
#   kestro_clean  infrared cleaning on the oneTBB pool
set(_src "${PROJECT_SOURCE_DIR}/src")

file(GLOB_RECURSE KESTRO_CORE_SOURCES CONFIGURE_DEPENDS "${_src}/*.cpp")
list(FILTER KESTRO_CORE_SOURCES EXCLUDE REGEX "/src/python/")
list(FILTER KESTRO_CORE_SOURCES EXCLUDE REGEX "/src/transport/usb/libusb/")
list(FILTER KESTRO_CORE_SOURCES EXCLUDE REGEX "/src/transport/windows/(win32|none)/")
# The cleaning and the one-frame sequences that clean (they need oneTBB).
file(GLOB KESTRO_DUST_SOURCES CONFIGURE_DEPENDS "${_src}/dust/*.cpp")
set(KESTRO_CLEAN_SOURCES ${KESTRO_DUST_SOURCES} "${_src}/scan/clean.cpp" "${_src}/scan/frame.cpp")
list(REMOVE_ITEM KESTRO_CORE_SOURCES ${KESTRO_CLEAN_SOURCES})
if(WIN32)
  file(GLOB KESTRO_STILL_IMAGE_SOURCES CONFIGURE_DEPENDS "${_src}/transport/windows/win32/*.cpp")
else()
  file(GLOB KESTRO_STILL_IMAGE_SOURCES CONFIGURE_DEPENDS "${_src}/transport/windows/none/*.cpp")
endif()

add_library(kestro_core STATIC ${KESTRO_CORE_SOURCES} ${KESTRO_STILL_IMAGE_SOURCES})
target_include_directories(kestro_core PUBLIC "${_src}")
target_link_libraries(kestro_core PUBLIC kestro_fmt Threads::Threads PRIVATE kestro_spdlog kestro_warnings)
# Decoding and cleaning must give the same numbers on every build, so no
# compiler may fuse a * b + c into one rounding. Public: the cleaning and
# everything else built on the core inherit it.
target_compile_options(kestro_core PUBLIC
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang,AppleClang>:-ffp-contract=off>
  $<$<COMPILE_LANG_AND_ID:CXX,MSVC>:/fp:precise>)
if(WIN32)
  target_compile_definitions(kestro_core PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

if(KESTRO_USB)
  file(GLOB KESTRO_USB_SOURCES CONFIGURE_DEPENDS "${_src}/transport/usb/libusb/*.cpp")
  if(KESTRO_USB_SOURCES)
    add_library(kestro_usb STATIC ${KESTRO_USB_SOURCES})
    target_link_libraries(kestro_usb PUBLIC kestro_core PRIVATE PkgConfig::LIBUSB kestro_warnings)
  endif()
endif()

if(KESTRO_TBB)
  add_library(kestro_clean STATIC ${KESTRO_CLEAN_SOURCES})
  target_link_libraries(kestro_clean PUBLIC kestro_core TBB::tbb PRIVATE kestro_warnings)
endif()
