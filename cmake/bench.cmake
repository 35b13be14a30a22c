# Benchmarks (-DKESTRO_BENCH=ON): run by hand, never by CI. Each bench/<name>/
# directory with a CMakeLists.txt adds its programs with kestro_bench().
# Configure the bench build with CMAKE_BUILD_TYPE=RelWithDebInfo so that the
# library itself is optimised at the same -O2 as the benchmark programs.

function(kestro_bench name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -O2)
  target_link_libraries(${name} PRIVATE kestro_core kestro_warnings)
endfunction()

file(GLOB _kestro_bench_dirs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*/CMakeLists.txt")
foreach(_list ${_kestro_bench_dirs})
  get_filename_component(_dir "${_list}" DIRECTORY)
  get_filename_component(_name "${_dir}" NAME)
  add_subdirectory("${_dir}" "${CMAKE_BINARY_DIR}/bench/${_name}")
endforeach()
