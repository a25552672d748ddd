# nimbar_module(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One module is one folder: its *.cpp files form the library nimbar_<name>, its tests/*.cpp
# one test executable <name>_tests, and its fuzz/*_fuzz.cpp one libFuzzer target each (only in
# the fuzz build). Sources are globbed, so adding a file needs no edit here.
function(nimbar_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib nimbar_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY NIMBAR_BENCH_LIBS ${lib})

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NIMBAR_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      NIMBAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NIMBAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "NIMBAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp")
  if(NIMBAR_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      # A fuzz source may include the modules of DEPS and TEST_DEPS (check_module_deps.py).
      target_link_libraries(${fname} PRIVATE ${lib} ${ARG_TEST_DEPS})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY NIMBAR_FUZZ_TARGETS ${fname})
    endforeach()
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(nimbar_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
