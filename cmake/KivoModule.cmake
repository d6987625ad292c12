# kivo_module(NAME <name> SOURCES ... DEPS ... [TESTING_DEPS ...])
# Declares libs/<name> as the static library kivo_<name> with its public headers
# under include/kivo/<name>.
# A module without sources yet is a header-only (interface) library.
#
# The module's test doubles (fakes, manual clocks) live in testing/, with
# headers under testing/include/kivo/<name>/testing: the library
# kivo_<name>_testing, which links the module and TESTING_DEPS. Tests and
# benchmarks link it; the agent never does.
function(kivo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTING_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    add_library(kivo_${M_NAME} INTERFACE)
    target_include_directories(kivo_${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kivo_${M_NAME} INTERFACE ${M_DEPS})
  else()
    add_library(kivo_${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(kivo_${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kivo_${M_NAME} PUBLIC ${M_DEPS} PRIVATE kivo_warnings)
  endif()

  if(KIVO_FUZZ OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    return()
  endif()
  file(GLOB testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/src/*.cpp)
  if(testing_sources)
    add_library(kivo_${M_NAME}_testing STATIC ${testing_sources})
    target_include_directories(kivo_${M_NAME}_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(kivo_${M_NAME}_testing PUBLIC kivo_${M_NAME} ${M_TESTING_DEPS}
                          PRIVATE kivo_warnings)
  else()
    add_library(kivo_${M_NAME}_testing INTERFACE)
    target_include_directories(kivo_${M_NAME}_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(kivo_${M_NAME}_testing INTERFACE kivo_${M_NAME} ${M_TESTING_DEPS})
  endif()
endfunction()

# kivo_tests(NAME <name> SOURCES ... DEPS ...): one GoogleTest binary per module.
function(kivo_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(KIVO_FUZZ OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} kivo_testing GTest::gtest_main GTest::gmock kivo_warnings)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
endfunction()
