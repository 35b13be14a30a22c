# libFuzzer targets (clang only). Each target lives in tests/fuzz/<name>/
# with its seed corpus in corpus/ and named regression inputs in
# regressions/; every regression input is run as a test of this build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTRO_FUZZ needs clang (configure with CC=clang-14 CXX=clang++-14)")
endif()

set(KESTRO_FUZZ_SANITIZERS "-fsanitize=address,undefined" "-fno-sanitize-recover=all" "-fno-omit-frame-pointer")
# The library itself is instrumented for coverage and the sanitizers.
target_compile_options(kestro_core PRIVATE -fsanitize=fuzzer-no-link ${KESTRO_FUZZ_SANITIZERS}
  "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt")

set(KESTRO_FUZZ_DIR "${PROJECT_SOURCE_DIR}/tests/fuzz")
add_custom_target(kestro_fuzzers)
enable_testing()

# kestro_fuzzer(name source...): the libFuzzer binary fuzz/<name> over
# kestro_core, and a test that runs it once on each regression input.
function(kestro_fuzzer name)
  set(target "fuzz_${name}")
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${KESTRO_FUZZ_SANITIZERS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE kestro_core kestro_warnings)
  add_dependencies(kestro_fuzzers ${target})

  file(GLOB _regressions CONFIGURE_DEPENDS "${KESTRO_FUZZ_DIR}/${name}/regressions/*")
  if(_regressions)
    add_test(NAME fuzz_regressions_${name} COMMAND ${target} ${_regressions})
  endif()
endfunction()

kestro_fuzzer(mechanics_page "${KESTRO_FUZZ_DIR}/mechanics_page/fuzz_mechanics_page.cpp")
kestro_fuzzer(published_frames "${KESTRO_FUZZ_DIR}/published_frames/fuzz_published_frames.cpp")
kestro_fuzzer(reading_page "${KESTRO_FUZZ_DIR}/reading_page/fuzz_reading_page.cpp")
kestro_fuzzer(features_page "${KESTRO_FUZZ_DIR}/features_page/fuzz_features_page.cpp")
kestro_fuzzer(ccd_measurement_page "${KESTRO_FUZZ_DIR}/ccd_measurement_page/fuzz_ccd_measurement_page.cpp")
kestro_fuzzer(window_descriptor "${KESTRO_FUZZ_DIR}/window_descriptor/fuzz_window_descriptor.cpp")
kestro_fuzzer(boundary_type2 "${KESTRO_FUZZ_DIR}/boundary_type2/fuzz_boundary_type2.cpp")
kestro_fuzzer(perforation_info "${KESTRO_FUZZ_DIR}/perforation_info/fuzz_perforation_info.cpp")
kestro_fuzzer(setup_page "${KESTRO_FUZZ_DIR}/setup_page/fuzz_setup_page.cpp")
kestro_fuzzer(cooperation_record "${KESTRO_FUZZ_DIR}/cooperation_record/fuzz_cooperation_record.cpp")
kestro_fuzzer(decoder "${KESTRO_FUZZ_DIR}/decoder/fuzz_decoder.cpp")

# Where the unit's bytes enter, each over a scripted or emulated unit on a
# virtual clock: a whole session whose answers the input bends, the USB
# bulk-phase transport over a scripted access layer, the pass-through's
# status and autosense, and the image reader with strip_block.
kestro_fuzzer(session "${KESTRO_FUZZ_DIR}/session/fuzz_session.cpp")
kestro_fuzzer(usb_transport "${KESTRO_FUZZ_DIR}/usb_transport/fuzz_usb_transport.cpp")
kestro_fuzzer(pass_through "${KESTRO_FUZZ_DIR}/pass_through/fuzz_pass_through.cpp")
kestro_fuzzer(image_reader "${KESTRO_FUZZ_DIR}/image_reader/fuzz_image_reader.cpp")
target_compile_options(kestro_emulator PRIVATE ${KESTRO_FUZZ_SANITIZERS})
foreach(_target fuzz_session fuzz_usb_transport fuzz_pass_through fuzz_image_reader)
  target_link_libraries(${_target} PRIVATE kestro_emulator)
endforeach()
