# zentho_library(NAME SOURCES ... [DEPS ...]): one static library of a subsystem.
function(zentho_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zentho_${name} STATIC ${Z_SOURCES})
  target_include_directories(zentho_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zentho_${name} PUBLIC ${Z_DEPS})
endfunction()

# zentho_test(NAME SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest binary under CTest.
function(zentho_test name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT Z_LABELS)
    set(Z_LABELS unit)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZENTHO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZENTHO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZENTHO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/../shared/fixtures/real")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${Z_LABELS}")
endfunction()
