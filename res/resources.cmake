# Windows resources of Update.exe: an OBJECT library whose one object is the
# compiled resource script. Link it into an executable to embed everything:
#   target_link_libraries(Update PRIVATE kestrix_resources)
if(NOT CMAKE_RC_COMPILER_LOADED)
  enable_language(RC)
endif()

set(KESTRIX_RES_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(KESTRIX_RES_DATA
    ${KESTRIX_RES_DIR}/resource.h
    ${KESTRIX_RES_DIR}/Update.manifest
    ${KESTRIX_IMAGE_COPY}
    ${PROJECT_BINARY_DIR}/generated/build_info.h
    ${KESTRIX_RES_DIR}/fonts/ElektraTextPro-Bold.otf
    ${KESTRIX_RES_DIR}/fonts/ElektraTextPro-Italic.otf
    ${KESTRIX_RES_DIR}/usbser_port.inf
    ${KESTRIX_RES_DIR}/images/Update.ico
    ${KESTRIX_RES_DIR}/images/dial.bmp
    ${KESTRIX_RES_DIR}/images/banner.bmp)

add_library(kestrix_resources OBJECT ${KESTRIX_RES_DIR}/Update.rc)
# windres looks for the data files named in the script in its include directories; the image and
# build_info.h are the configured ones.
target_include_directories(kestrix_resources PRIVATE ${KESTRIX_RES_DIR} ${PROJECT_BINARY_DIR}/generated)
# resource.h is shared with the C++ code (dialog and control identifiers).
target_include_directories(kestrix_resources INTERFACE ${KESTRIX_RES_DIR})
# windres reports no dependencies of its own: rebuild when any embedded file changes.
set_source_files_properties(${KESTRIX_RES_DIR}/Update.rc PROPERTIES OBJECT_DEPENDS "${KESTRIX_RES_DATA}")

# The console program's version block.
add_library(kestrix_cli_resources OBJECT ${KESTRIX_RES_DIR}/kestrix-update.rc)
target_include_directories(kestrix_cli_resources PRIVATE ${KESTRIX_RES_DIR} ${PROJECT_BINARY_DIR}/generated)
set_source_files_properties(${KESTRIX_RES_DIR}/kestrix-update.rc PROPERTIES OBJECT_DEPENDS
  "${PROJECT_BINARY_DIR}/generated/build_info.h;${KESTRIX_RES_DIR}/kestrix-update.manifest")
