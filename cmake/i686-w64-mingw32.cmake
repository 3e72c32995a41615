# Cross build of the 32-bit Windows console program with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TESSALOC_MINGW i686-w64-mingw32)

# The posix thread model gives the C++ library its full thread support
# (std::thread, std::mutex, std::condition_variable), which the program's
# workers and GoogleTest both need.
find_program(CMAKE_CXX_COMPILER NAMES ${TESSALOC_MINGW}-g++-posix ${TESSALOC_MINGW}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${TESSALOC_MINGW}-gcc-posix ${TESSALOC_MINGW}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TESSALOC_MINGW}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${TESSALOC_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no compiler runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
