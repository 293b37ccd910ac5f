# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model, for std::thread and friends).
# HALVANE_WINDOWS_DEPS names the prefix that scripts/windows-deps filled with the cross-built libraries, and
# HALVANE_WINDOWS_QT the one of scripts/windows-qt (optional: without it the desktop client is not built);
# libraries and headers are looked up there only, never in the Linux system folders. Programs are linked
# statically, so they run under Wine or on Windows without any DLL beside them; only the programs with a
# window load Qt's DLLs, which the build copies beside them and the installer ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HALVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVANE_MINGW}-windres)
set(CMAKE_AR ${HALVANE_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${HALVANE_MINGW}-gcc-ranlib-posix)

if(NOT HALVANE_WINDOWS_DEPS AND DEFINED ENV{HALVANE_WINDOWS_DEPS})
  set(HALVANE_WINDOWS_DEPS $ENV{HALVANE_WINDOWS_DEPS})
endif()
if(NOT HALVANE_WINDOWS_QT AND DEFINED ENV{HALVANE_WINDOWS_QT})
  set(HALVANE_WINDOWS_QT $ENV{HALVANE_WINDOWS_QT})
endif()
# Passed on to try_compile projects, which see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVANE_WINDOWS_DEPS HALVANE_WINDOWS_QT)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVANE_MINGW} ${HALVANE_WINDOWS_DEPS} ${HALVANE_WINDOWS_QT})
# Qt's cross build runs the host's own moc, rcc and uic (Debian's qt6-base-dev-tools, the same release).
if(HALVANE_WINDOWS_QT)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the cross prefix's .pc files.
if(HALVANE_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${HALVANE_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(OPENSSL_ROOT_DIR ${HALVANE_WINDOWS_DEPS})
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_NO_CURL_CMAKE OFF)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Wide-character Win32 entry points everywhere (CreateFileW, not the ANSI code page).
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# The tests run the programs under Wine.
find_program(HALVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HALVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVANE_WINE})
endif()
