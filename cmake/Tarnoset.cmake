# Project-wide helpers: warnings, sanitizers, libraries, tests, resources.

set(TARNOSET_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wno-missing-field-initializers)
if(TARNOSET_WERROR)
  list(APPEND TARNOSET_WARNINGS -Werror)
endif()

if(TARNOSET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnoset_library(NAME SOURCES ... [DEPS ...])
# A folder of src/ is one static library named tarnoset_<NAME>. Its headers
# are included as "<folder>/<file>.h" from src/.
function(tarnoset_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarnoset_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tarnoset_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tarnoset_${name} PRIVATE ${TARNOSET_WARNINGS})
  target_link_libraries(tarnoset_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tarnoset_program(NAME SOURCES ... [DEPS ...])
function(tarnoset_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TARNOSET_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tarnoset_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program; each test case becomes a ctest test. Tests run with
# TARNOSET_BIN pointing at the folder of the programs (handset-sim, tarnoset-cli)
# and TARNOSET_SOURCE_DIR at the source tree (fixtures).
function(tarnoset_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TARNOSET_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TARNOSET_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TARNOSET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS fast)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TARNOSET_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

include(GoogleTest)
