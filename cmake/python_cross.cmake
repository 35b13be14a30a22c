# What a cross build of the module needs of the Windows interpreter that the
# host cannot give as it is: C API headers that describe Windows x64, and an
# import library of the stable-ABI python3.dll.
#
#   kestro_python_cross_artifacts(HOST_PYTHON PYTHON3_DLL OUT_INCLUDE OUT_IMPLIB)
#
# The headers are the host interpreter's (the same 3.13 C API) with a
# pyconfig.h in front that restores the Windows type sizes and platform
# macros the headers read. The import library names python3.dll only, so the
# module never binds to one minor version's python3XY.dll.
function(kestro_python_cross_artifacts host_python dll out_include out_implib)
  set(_root "${CMAKE_BINARY_DIR}/python-win")
  execute_process(
    COMMAND "${host_python}" -c "import sysconfig; print(sysconfig.get_paths()['include'], end='')"
    OUTPUT_VARIABLE _host_include RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_host_include}/Python.h")
    message(FATAL_ERROR "the host interpreter ${host_python} has no C API headers")
  endif()

  set(_include "${_root}/include")
  if(NOT EXISTS "${_include}/pyconfig_host.h")
    file(REMOVE_RECURSE "${_include}")
    file(COPY "${_host_include}/" DESTINATION "${_include}")
    file(RENAME "${_include}/pyconfig.h" "${_include}/pyconfig_host.h")
  endif()
  file(WRITE "${_include}/pyconfig.h.new" [=[
/* The host's configuration with the values of the Windows x64 interpreter
   that the C API headers read (long and wchar_t are 32 and 16 bits there,
   and the API is imported from a DLL). */
#ifndef KESTRO_WINDOWS_PYCONFIG_H
#define KESTRO_WINDOWS_PYCONFIG_H
#include "pyconfig_host.h"
#undef SIZEOF_LONG
#define SIZEOF_LONG 4
#undef SIZEOF_WCHAR_T
#define SIZEOF_WCHAR_T 2
#undef SIZEOF_OFF_T
#define SIZEOF_OFF_T 4
#undef SIZEOF_FPOS_T
#define SIZEOF_FPOS_T 8
#undef SIZEOF_LONG_DOUBLE
#define SIZEOF_LONG_DOUBLE 8
/* The interpreter is a DLL: its functions and data are imported. */
#ifndef HAVE_DECLSPEC_DLL
#define HAVE_DECLSPEC_DLL
#endif
#ifndef Py_ENABLE_SHARED
#define Py_ENABLE_SHARED 1
#endif
#ifndef MS_WIN32
#define MS_WIN32
#endif
#ifndef MS_WIN64
#define MS_WIN64
#endif
#ifndef MS_WINDOWS
#define MS_WINDOWS
#endif
#endif
]=])
  file(COPY_FILE "${_include}/pyconfig.h.new" "${_include}/pyconfig.h" ONLY_IF_DIFFERENT)
  file(REMOVE "${_include}/pyconfig.h.new")

  # The import library, from the export table of the DLL.
  set(_implib "${_root}/libpython3.dll.a")
  if(NOT EXISTS "${_implib}" OR "${dll}" IS_NEWER_THAN "${_implib}")
    find_program(KESTRO_OBJDUMP NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump x86_64-w64-mingw32-objdump objdump REQUIRED)
    find_program(KESTRO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
    execute_process(COMMAND "${KESTRO_OBJDUMP}" -p "${dll}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot read the exports of ${dll}")
    endif()
    string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(.*)" _table "${_dump}")
    string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" _entries "\n${CMAKE_MATCH_1}")
    set(_def "LIBRARY python3.dll\nEXPORTS\n")
    set(_count 0)
    foreach(_entry IN LISTS _entries)
      string(REGEX REPLACE ".*\\] " "" _name "${_entry}")
      string(APPEND _def "  ${_name}\n")
      math(EXPR _count "${_count} + 1")
    endforeach()
    if(_count LESS 100)
      message(FATAL_ERROR "${dll} exports too few names (${_count}) to be the stable-ABI python3.dll")
    endif()
    file(WRITE "${_root}/python3.def" "${_def}")
    execute_process(COMMAND "${KESTRO_DLLTOOL}" -d "${_root}/python3.def" -D python3.dll -l "${_implib}"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dlltool could not make the import library of ${dll}")
    endif()
  endif()

  set(${out_include} "${_include}" PARENT_SCOPE)
  set(${out_implib} "${_implib}" PARENT_SCOPE)
endfunction()
