# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), the
# programs run on Linux under Wine. The host's headers and libraries are
# never seen: everything is found in the mingw tree or given by the project.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNOSET_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNOSET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNOSET_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNOSET_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${TARNOSET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_AR ${TARNOSET_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARNOSET_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Test programs and the discovery of their tests run under Wine.
find_program(TARNOSET_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNOSET_WINE})

# One self-contained .exe each: no libstdc++, libgcc or winpthread DLLs to
# carry beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${TARNOSET_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only in the mingw tree (it holds no .pc files today, so it
# finds nothing rather than the host's libusb).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${TARNOSET_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
