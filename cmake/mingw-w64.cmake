# Cross-compiling for 64-bit Windows with mingw-w64 (POSIX threading model, so
# that std::thread and std::mutex are available). Executables, DLLs and the
# Python module link the C++ runtime, libgcc and winpthreads statically: they
# run without any mingw DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kestro_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kestro_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kestro_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_kestro_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kestro_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
