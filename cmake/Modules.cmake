# lumaris_module_include(<target> <name> <folder>): <target> gives its users the
# headers of <folder> as "<name>/...", and nothing else. Each module gets a
# folder of its own in the build tree holding one link to its sources, so a
# header can only include the modules its target links: an include that points
# up the layering fails to build.
function(lumaris_module_include target name folder)
  set(root "${PROJECT_BINARY_DIR}/module_include/${name}")
  set(link "${root}/${name}")
  set(linked "")
  file(MAKE_DIRECTORY "${root}")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" linked)
  endif()
  if(NOT linked STREQUAL folder)
    file(REMOVE "${link}")
    file(CREATE_LINK "${folder}" "${link}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
