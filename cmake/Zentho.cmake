# zentho_library(NAME SOURCES ... [DEPS ...]): one static library of a subsystem.
function(zentho_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zentho_${name} STATIC ${Z_SOURCES})
  target_include_directories(zentho_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zentho_${name} PUBLIC ${Z_DEPS})
endfunction()

# The real record files (written by other programs) that some tests read. They are not part of
# the repository; when the folder is absent those tests are skipped with a text naming this
# variable, or fail when ZENTHO_REQUIRE_REAL_FIXTURES is on (as in CI). Tests reach them
# through tests/support/real_files.h.
set(ZENTHO_REAL_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures/real" CACHE PATH
    "Folder of the real record files some tests read")
option(ZENTHO_REQUIRE_REAL_FIXTURES "Fail, not skip, the tests of the real record files when their folder is absent" OFF)
get_filename_component(ZENTHO_REAL_FIXTURES_PATH "${ZENTHO_REAL_FIXTURES_DIR}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
set(ZENTHO_REAL_FIXTURES_PATH "${ZENTHO_REAL_FIXTURES_PATH}" CACHE INTERNAL "the folder ZENTHO_REAL_FIXTURES_DIR names")
if(ZENTHO_BUILD_TESTS AND NOT IS_DIRECTORY "${ZENTHO_REAL_FIXTURES_PATH}")
  if(ZENTHO_REQUIRE_REAL_FIXTURES)
    message(FATAL_ERROR "The real record files are not at ${ZENTHO_REAL_FIXTURES_PATH}: set ZENTHO_REAL_FIXTURES_DIR "
                        "to their folder (ZENTHO_REQUIRE_REAL_FIXTURES is on)")
  endif()
  message(WARNING "The real record files are not at ${ZENTHO_REAL_FIXTURES_PATH}: the tests that read them are "
                  "skipped. Set ZENTHO_REAL_FIXTURES_DIR to their folder to run them.")
endif()

# zentho_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES ...]): a GoogleTest binary
# under CTest; PROPERTIES are more CTest properties of its tests. Each runs in private folders
# (tests/support/private_dirs.cpp).
function(zentho_test name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT Z_LABELS)
    set(Z_LABELS unit)
  endif()
  add_executable(${name} ${Z_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/private_dirs.cpp)
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZENTHO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZENTHO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZENTHO_FIXTURES_DIR="${ZENTHO_REAL_FIXTURES_PATH}"
    ZENTHO_REQUIRE_REAL_FIXTURES=$<BOOL:${ZENTHO_REQUIRE_REAL_FIXTURES}>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${Z_LABELS}" ${Z_PROPERTIES})
endfunction()
