# The libraries of the Windows build. Debian has zlib for mingw; CLI11 and
# nlohmann-json are header-only and GoogleTest is built here from its source.
# Neither /usr/include nor a host library is ever put on the compiler's paths:
# the header-only libraries are copied, just their own folders, into the build.

# printf and friends with the C99 formats (%zu, %lld) rather than msvcrt's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# Linked in, as libstdc++ is: no DLL beside the programs.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

set(TARNOSET_HEADER_COPIES ${CMAKE_BINARY_DIR}/third_party/include)
function(tarnoset_header_copy target folder)
  if(NOT IS_DIRECTORY /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} not found: run scripts/setup")
  endif()
  file(COPY /usr/include/${folder} DESTINATION ${TARNOSET_HEADER_COPIES})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  # SYSTEM: their warnings are theirs, not ours.
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TARNOSET_HEADER_COPIES}
                                             INTERFACE_INCLUDE_DIRECTORIES ${TARNOSET_HEADER_COPIES})
endfunction()
tarnoset_header_copy(nlohmann_json::nlohmann_json nlohmann)
tarnoset_header_copy(CLI11::CLI11 CLI)

set(TARNOSET_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")
if(NOT EXISTS ${TARNOSET_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${TARNOSET_GOOGLETEST_SOURCE} not found: run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${TARNOSET_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
