# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64): the posix thread
# model, for std::thread and std::jthread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later, wide-character APIs, and no runtime DLLs to ship
# beside the exe. Programs entered at wmain or wWinMain add -municode.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The libraries cross-built by scripts/windows-deps: pass the prefix it
# prints as CMAKE_PREFIX_PATH. The prefix is searched like the toolchain's
# own root, and pkg-config looks only there (unless PKG_CONFIG_LIBDIR is set
# already), so no library of the build machine is picked up.
# Its headers are named relative to it in what is built (__FILE__ in
# assertions), as are the project's own files (CMakeLists.txt), so that no
# folder of the build machine ends up in the program.
foreach(dir IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${dir})
  string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${dir}/=")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${dir}/=")
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR} AND EXISTS ${dir}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_LIBDIR} ${dir}/lib/pkgconfig)
  endif()
endforeach()
