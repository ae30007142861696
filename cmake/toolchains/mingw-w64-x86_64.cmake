# SPDX-License-Identifier: MIT
# Cross-build for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix).
# The posix thread model gives std::thread and std::mutex. Everything is linked statically, so
# the programs import system DLLs only and start on a Windows machine with nothing beside them.
# ctest runs the programs under Wine in a prefix of the build folder's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kl80x_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kl80x_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kl80x_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kl80x_mingw_triple}-windres)
set(CMAKE_AR ${kl80x_mingw_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${kl80x_mingw_triple}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${kl80x_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide-character Win32 entries, and nothing older than Windows 7 (CancelIoEx, GetTickCount64).
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# No Qt for this target, and the GoogleTest sources of Debian's googletest package.
set(KL80X_BUILD_GUI OFF CACHE BOOL "")
set(KL80X_BUILD_BENCH OFF CACHE BOOL "")
set(KL80X_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
