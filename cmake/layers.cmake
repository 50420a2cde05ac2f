# Include paths by layer. A folder's headers are included by their path in the tree
# ("sim/chip.h"), yet a target sees only the folders of what it links: each folder is linked
# alone into an include root of its own in the build tree, and h7_include_layer adds that root to
# one target. An include from a folder that is not linked fails the build.
#
#   h7_include_layer(<target> <folder>...)
function(h7_include_layer target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL INTERFACE_LIBRARY)
    set(scope INTERFACE)
  elseif(type STREQUAL EXECUTABLE)
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" name ${folder})
    set(root ${CMAKE_BINARY_DIR}/include/${name})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()
