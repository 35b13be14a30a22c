# The extension module: an abi3 (stable ABI 3.13) library below a thin
# binding layer. Test builds (KESTRO_TESTING) add the kestro._testing
# submodule from tests/python_ext and the emulated unit; a release build
# carries neither.
find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.SABIModule)

file(GLOB KESTRO_PY_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/python/*.cpp")
if(KESTRO_TESTING)
  file(GLOB KESTRO_PY_TESTING_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/python_ext/*.cpp")
  list(APPEND KESTRO_PY_SOURCES ${KESTRO_PY_TESTING_SOURCES})
endif()

Python_add_library(kestro_python MODULE USE_SABI 3.13 WITH_SOABI ${KESTRO_PY_SOURCES})
set_target_properties(kestro_python PROPERTIES OUTPUT_NAME kestro)
target_link_libraries(kestro_python PRIVATE kestro_core kestro_warnings)
if(TARGET kestro_usb)
  target_link_libraries(kestro_python PRIVATE kestro_usb)
endif()
if(TARGET kestro_clean)
  target_link_libraries(kestro_python PRIVATE kestro_clean)
endif()
if(KESTRO_TESTING)
  target_link_libraries(kestro_python PRIVATE kestro_emulator)
  target_include_directories(kestro_python PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(kestro_python PRIVATE KESTRO_TESTING=1)
endif()
install(TARGETS kestro_python LIBRARY DESTINATION .)
