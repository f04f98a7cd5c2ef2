# The walls between the folders. No target sees the project's root: each one includes
# "FOLDER/header.h" only of the folders whose targets it links, through an include folder of
# links that each target makes for its own headers. A door that includes past what it links
# does not build.
#
#   kestrix_expose(TARGET FOLDER)              every header of FOLDER
#   kestrix_expose(TARGET FOLDER HEADER...)    only these headers of FOLDER
function(kestrix_expose target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  if(ARGN)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header ${ARGN})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
