# Include layering of src/: the folders are layers and every project include
# ("folder/...") points to its own folder or to one below it, never up and
# never across to a sibling. Lowest first:
#
#   util       shared values and helpers (text, clock, Result, ByteReader)
#   log        logging
#   transport  the Transport seam and its records, USB and still-image
#   error      ScannerError and sense classification
#   device     unit identity, models and discovery
#   protocol   byte formats of the command set   | siblings: neither
#   dust       infrared cleaning arithmetic      | includes the other
#   session    the scanner session and its executor
#   finding    finding the frames on the holder
#   sequences  the one-frame sequences (scan, meter, focus) and cleaning
#   python     the module
#
# On top of the order: protocol/, dust/, finding/ and sequences/ name no
# transport (they see units only through the session), the emulated unit
# under tests/emulator is built from its own tables, never from the layers
# that encode, parse or use what a unit says (protocol/ and everything above
# it), and the platforms' headers are included only inside transport/.
#
# Included from CMakeLists.txt it checks at configure time and adds the
# target kestro_layering, which checks again whenever a file under src/ or
# tests/emulator/ changes; `cmake -P cmake/layering.cmake` checks once.

set(_kestro_layer_rank_util 0)
set(_kestro_layer_rank_log 1)
set(_kestro_layer_rank_transport 2)
set(_kestro_layer_rank_error 3)
set(_kestro_layer_rank_device 4)
set(_kestro_layer_rank_protocol 5)
set(_kestro_layer_rank_dust 5)
set(_kestro_layer_rank_session 6)
set(_kestro_layer_rank_finding 7)
set(_kestro_layer_rank_sequences 8)
set(_kestro_layer_rank_python 9)

# Folders that may not include a folder although the order allows it.
set(_kestro_layer_bans_protocol transport)
set(_kestro_layer_bans_dust transport)
set(_kestro_layer_bans_finding transport)
set(_kestro_layer_bans_sequences transport)

function(kestro_check_layering root)
  set(problems "")
  file(GLOB_RECURSE files "${root}/src/*.h" "${root}/src/*.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${root}/src" "${file}")
    string(REGEX MATCH "^[^/]+" from "${rel}")
    if(NOT DEFINED _kestro_layer_rank_${from})
      string(APPEND problems "  src/${rel}: src/${from}/ has no place in the layer order (cmake/layering.cmake)\n")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(line MATCHES "<(libusb(-1\\.0)?/)?libusb\\.h>|<(windows|winioctl)\\.h>" AND NOT from STREQUAL "transport")
        string(APPEND problems "  src/${rel}: ${line}: platform headers stay inside transport/\n")
      endif()
      if(NOT line MATCHES "\"([^\"/]+)/[^\"]*\"")
        continue()
      endif()
      set(to "${CMAKE_MATCH_1}")
      if(to STREQUAL from)
        continue()
      endif()
      if(NOT DEFINED _kestro_layer_rank_${to})
        string(APPEND problems "  src/${rel}: ${line}: ${to}/ is not a layer of src/ (test code stays under tests/)\n")
      elseif(NOT _kestro_layer_rank_${to} LESS _kestro_layer_rank_${from})
        string(APPEND problems "  src/${rel}: ${line}: ${from}/ may not include ${to}/, which is not below it\n")
      elseif(to IN_LIST _kestro_layer_bans_${from})
        string(APPEND problems "  src/${rel}: ${line}: ${from}/ may not include ${to}/\n")
      endif()
    endforeach()
  endforeach()

  file(GLOB_RECURSE files "${root}/tests/emulator/*.h" "${root}/tests/emulator/*.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${root}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(protocol|dust|session|finding|sequences|python)/")
    foreach(line IN LISTS lines)
      string(APPEND problems "  ${rel}: ${line}: the emulated unit is built from its own tables\n")
    endforeach()
  endforeach()

  if(problems)
    message(FATAL_ERROR "Include layering broken:\n${problems}")
  endif()
endfunction()

get_filename_component(_kestro_layer_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
kestro_check_layering("${_kestro_layer_root}")

if(NOT CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE _kestro_layer_inputs CONFIGURE_DEPENDS
       "${_kestro_layer_root}/src/*.h" "${_kestro_layer_root}/src/*.cpp"
       "${_kestro_layer_root}/tests/emulator/*.h" "${_kestro_layer_root}/tests/emulator/*.cpp")
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/layering.stamp"
    COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_CURRENT_LIST_FILE}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/layering.stamp"
    DEPENDS ${_kestro_layer_inputs} "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Checking include layering"
    VERBATIM)
  add_custom_target(kestro_layering ALL DEPENDS "${CMAKE_BINARY_DIR}/layering.stamp")
  if(TARGET kestro_core)
    add_dependencies(kestro_core kestro_layering)
  endif()
endif()
