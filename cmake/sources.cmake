# The library is split by what it needs from the platform:
#   kestro_core   everything platform-independent plus the still-image layer
#                 (Win32 on Windows; elsewhere a layer where no path opens)
#   kestro_usb    the libusb-1.0 backend of the USB access layer
#   kestro_clean  infrared cleaning on the oneTBB pool
set(_src "${PROJECT_SOURCE_DIR}/src")

# Each library takes whole folders of src/.
set(_core_folders util log error transport device protocol session finding)
set(KESTRO_CORE_SOURCES "")
foreach(folder IN LISTS _core_folders)
  file(GLOB_RECURSE _folder_sources CONFIGURE_DEPENDS "${_src}/${folder}/*.cpp")
  list(APPEND KESTRO_CORE_SOURCES ${_folder_sources})
endforeach()
# The platform backends are folders of their own under transport/: the
# libusb-1.0 one goes into kestro_usb, one still-image layer into the core.
list(FILTER KESTRO_CORE_SOURCES EXCLUDE REGEX "/src/transport/usb/libusb/")
list(FILTER KESTRO_CORE_SOURCES EXCLUDE REGEX "/src/transport/windows/(win32|none)/")
# The cleaning and the one-frame sequences that clean (they need oneTBB).
file(GLOB_RECURSE KESTRO_CLEAN_SOURCES CONFIGURE_DEPENDS "${_src}/dust/*.cpp" "${_src}/sequences/*.cpp")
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
