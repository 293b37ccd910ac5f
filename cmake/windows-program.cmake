# Windows programs as Windows users get them: a resource script with the icon, the version and (for the
# window program) the application manifest; and Qt's DLLs and plugins copied beside the programs that load
# them, in the layout Qt looks for first (platforms\ and styles\ beside the program).

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(HALVANE_ICO ${CMAKE_BINARY_DIR}/halvane.ico)
add_custom_command(OUTPUT ${HALVANE_ICO}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${PROJECT_SOURCE_DIR}/assets/halvane.png
          ${HALVANE_ICO}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${PROJECT_SOURCE_DIR}/assets/halvane.png
  COMMENT "Making halvane.ico from assets/halvane.png")
add_custom_target(halvane_ico DEPENDS ${HALVANE_ICO})
set(HALVANE_SETUP ${CMAKE_BINARY_DIR}/HalvaneBackup-${PROJECT_VERSION}-setup.exe)

# halvane_windows_resources(<target> <description> [MANIFEST])
function(halvane_windows_resources target description)
  cmake_parse_arguments(R "MANIFEST" "" "" ${ARGN})
  set(HALVANE_DESCRIPTION ${description})
  set(HALVANE_EXE_NAME ${target})
  string(REPLACE "." "," HALVANE_VERSION_COMMAS "${PROJECT_VERSION}.0")
  set(HALVANE_VERSION_QUAD "${PROJECT_VERSION}.0")
  set(HALVANE_ICO_PATH ${HALVANE_ICO})
  set(manifest_line "")
  if(R_MANIFEST)
    set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/src/windows/halvane.manifest ${manifest} @ONLY)
    set(manifest_line "1 24 \"${manifest}\"")
  endif()
  set(HALVANE_MANIFEST_LINE ${manifest_line})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/windows/halvane.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${HALVANE_ICO})
  add_dependencies(${target} halvane_ico)
endfunction()

# The cross-built Qt prefix (scripts/windows-qt) and the MinGW runtime DLLs its libraries need.
if(HALVANE_WINDOWS_QT)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE HALVANE_LIBSTDCXX_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                  OUTPUT_VARIABLE HALVANE_LIBGCC_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(HALVANE_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/${HALVANE_MINGW}/lib NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(HALVANE_RUNTIME_DLLS ${HALVANE_LIBSTDCXX_DLL} ${HALVANE_LIBGCC_DLL} ${HALVANE_WINPTHREAD_DLL})
  set(HALVANE_QT_DLLS Qt6Core Qt6Gui Qt6Widgets)
  list(TRANSFORM HALVANE_QT_DLLS PREPEND ${HALVANE_WINDOWS_QT}/bin/)
  list(TRANSFORM HALVANE_QT_DLLS APPEND .dll)
  set(HALVANE_QT_TEST_DLL ${HALVANE_WINDOWS_QT}/bin/Qt6Test.dll)
  file(GLOB HALVANE_QT_PLATFORM_PLUGINS ${HALVANE_WINDOWS_QT}/plugins/platforms/qwindows.dll)
  file(GLOB HALVANE_QT_STYLE_PLUGINS ${HALVANE_WINDOWS_QT}/plugins/styles/*.dll)
endif()

# halvane_deploy_qt(<name> <folder>): a target <name> that puts Qt's DLLs, the runtime and the plugins into
# <folder>, so that the programs there start from the build folder as they will from the installed one.
function(halvane_deploy_qt name dir)
  add_custom_target(${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HALVANE_QT_DLLS} ${HALVANE_QT_TEST_DLL} ${HALVANE_RUNTIME_DLLS}
            ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HALVANE_QT_PLATFORM_PLUGINS} ${dir}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HALVANE_QT_STYLE_PLUGINS} ${dir}/styles
    VERBATIM)
endfunction()
