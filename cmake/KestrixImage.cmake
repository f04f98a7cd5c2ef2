# The update image is an input of the build: KESTRIX_IMAGE names the file to embed. It is checked
# here, at configure time, so that a release never carries an image that no device can take, and
# its database version goes into the version block and `kestrix-update --version`.
set(KESTRIX_IMAGE_HEADER_BYTES 12)
# The largest flash capacity a device reports.
set(KESTRIX_IMAGE_MAX_BYTES 16773120)

function(kestrix_image_fail reason)
  message(FATAL_ERROR "KESTRIX_IMAGE: ${KESTRIX_IMAGE} ${reason}")
endfunction()

if(NOT EXISTS "${KESTRIX_IMAGE}")
  kestrix_image_fail("does not exist")
endif()
if(IS_DIRECTORY "${KESTRIX_IMAGE}")
  kestrix_image_fail("is a folder, not an image file")
endif()
file(SIZE "${KESTRIX_IMAGE}" KESTRIX_IMAGE_SIZE)
if(KESTRIX_IMAGE_SIZE EQUAL 0)
  kestrix_image_fail("is empty (or not a regular file)")
endif()
if(KESTRIX_IMAGE_SIZE LESS KESTRIX_IMAGE_HEADER_BYTES)
  kestrix_image_fail("has ${KESTRIX_IMAGE_SIZE} bytes, fewer than its ${KESTRIX_IMAGE_HEADER_BYTES}-byte header")
endif()
if(KESTRIX_IMAGE_SIZE GREATER KESTRIX_IMAGE_MAX_BYTES)
  kestrix_image_fail("has ${KESTRIX_IMAGE_SIZE} bytes, more than the ${KESTRIX_IMAGE_MAX_BYTES} bytes of the largest device")
endif()

# The database version: unsigned 32-bit little-endian at offset 8.
file(READ "${KESTRIX_IMAGE}" header OFFSET 8 LIMIT 4 HEX)
string(REGEX MATCHALL ".." header_bytes "${header}")
list(REVERSE header_bytes)
string(JOIN "" header_hex ${header_bytes})
math(EXPR KESTRIX_IMAGE_DB_VERSION "0x${header_hex}")
file(SHA256 "${KESTRIX_IMAGE}" KESTRIX_IMAGE_SHA256)
message(STATUS "Update image ${KESTRIX_IMAGE}: ${KESTRIX_IMAGE_SIZE} bytes, database version ${KESTRIX_IMAGE_DB_VERSION}")

# The build embeds its own copy under a fixed name, so that the resource compiler and the
# assembler never see the vendor's path; a changed image makes CMake check it again.
set(KESTRIX_IMAGE_COPY ${PROJECT_BINARY_DIR}/generated/embedded_image.bin)
configure_file("${KESTRIX_IMAGE}" ${KESTRIX_IMAGE_COPY} COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
