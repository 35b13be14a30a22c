# Fails when the linked module MODULE leaves a symbol undefined that no
# library it names defines: such a module builds but cannot be imported. The
# Python C API is the interpreter's own and is resolved when it loads the
# module, so its names are let through.
#
#   cmake -DLDD=/usr/bin/ldd -DMODULE=kestro.so -P check_undefined.cmake
execute_process(COMMAND "${LDD}" -r "${MODULE}" OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
string(REGEX MATCHALL "undefined symbol: [^ \t\n(]+" _undefined "${_out}\n${_err}")
set(_missing "")
foreach(_line IN LISTS _undefined)
  string(REPLACE "undefined symbol: " "" _name "${_line}")
  if(NOT _name MATCHES "^_?Py")
    list(APPEND _missing "${_name}")
  endif()
endforeach()
if(_missing)
  list(REMOVE_DUPLICATES _missing)
  list(JOIN _missing "\n  " _text)
  message(FATAL_ERROR "${MODULE} leaves symbols undefined that nothing it links defines:\n  ${_text}")
endif()
