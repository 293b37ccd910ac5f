# Layers as build facts. Each library of ours sees, through its own include tree in the build folder, only
# the source folders it is allowed to use: its own and those of the libraries it declares (with theirs).
# A sideways or upward include therefore fails to compile with "No such file or directory", and because a
# library may only name libraries declared before it, a cycle cannot be written down at all.

set(HALVANE_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

# halvane_layer(<target> FOLDERS <src-relative folders> [DEPENDS <earlier layers>])
# Records the folders <target> may include and gives it a private include tree of links to them.
function(halvane_layer target)
  cmake_parse_arguments(L "" "" "FOLDERS;DEPENDS" ${ARGN})
  set(visible ${L_FOLDERS})
  foreach(dep ${L_DEPENDS})
    get_property(known GLOBAL PROPERTY HALVANE_LAYER_${dep} SET)
    if(NOT known)
      message(FATAL_ERROR "Layer ${target} depends on ${dep}, which is not a layer declared before it.")
    endif()
    get_property(dep_visible GLOBAL PROPERTY HALVANE_LAYER_${dep})
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY HALVANE_LAYER_${target} ${visible})

  set(tree ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${tree})
  # A folder inside another visible folder (desktop/ui inside desktop) comes with it through that link.
  set(linked ${visible})
  foreach(folder ${visible})
    foreach(other ${visible})
      string(FIND "${folder}" "${other}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM linked ${folder})
      endif()
    endforeach()
  endforeach()
  foreach(folder ${linked})
    get_filename_component(parent ${tree}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${HALVANE_SOURCE_ROOT}/${folder} ${tree}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${tree})
  if(L_DEPENDS)
    target_link_libraries(${target} PUBLIC ${L_DEPENDS})
  endif()
endfunction()

# A static library built from the sources of one folder, as one layer.
function(halvane_folder_library target folder)
  cmake_parse_arguments(L "" "" "DEPENDS;LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${HALVANE_SOURCE_ROOT}/${folder}/*.cpp)
  add_library(${target} STATIC ${sources})
  halvane_layer(${target} FOLDERS ${folder} DEPENDS ${L_DEPENDS})
  if(L_LINKS)
    target_link_libraries(${target} PUBLIC ${L_LINKS})
  endif()
endfunction()
