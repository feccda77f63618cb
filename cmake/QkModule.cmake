# qk_layer(<name> [DIR <folder>] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One folder = one static library (position independent, so the shared
# libraries can take it in whole). Sources are the folder's *.cpp files;
# tests are <folder>/tests/*.cpp, built into <name>_tests and registered
# test by test with CTest. Headers are included from the repository root
# ("platform/ini_profile.h").
function(qk_layer name)
  cmake_parse_arguments(QL "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT QL_DIR)
    set(QL_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${QL_DIR}/*.cpp ${QL_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${QL_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QL_DEPS})
  endif()
  if(QK_BUILD_TESTS)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${QL_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_link_libraries(${name}_tests PRIVATE ${name} ${QL_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      set_target_properties(${name}_tests PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT "QK_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    endif()
  endif()
endfunction()

# qk_shared_library(<name> LAYERS <static libs...> [LIBS <more...>])
# A deliverable .so built from whole static layers; only symbols marked
# QK_EXPORT leave it.
function(qk_shared_library name)
  cmake_parse_arguments(QS "" "" "LAYERS;LIBS" ${ARGN})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
  add_library(${name} SHARED ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  # Each layer is taken in whole; layers that depend on each other come in a
  # second time as plain archives, which adds nothing already loaded.
  set(whole)
  foreach(l IN LISTS QS_LAYERS)
    list(APPEND whole "$<TARGET_FILE:${l}>")
    add_dependencies(${name} ${l})
  endforeach()
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive
                        ${QS_LAYERS} ${QS_LIBS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
