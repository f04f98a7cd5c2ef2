# The programs' version numbers and the names in their version blocks: the one place that holds
# them. A vendor sets their own (scripts/release.sh --version, --vendor, --copyright); these are
# the defaults. Included before project(), which takes the file version.
set(KESTRIX_FILE_VERSION "1.0.0.2" CACHE STRING "File version, four numbers 0-65535")
set(KESTRIX_PRODUCT_VERSION "1.0.0.1" CACHE STRING "Product version, four numbers 0-65535")
# A build from a work tree with uncommitted changes says so: "~dirty", which sorts below the clean
# version (dpkg, apt), so that nothing "upgrades" a clean install to it.
set(KESTRIX_VERSION_SUFFIX "" CACHE STRING "Appended to the version strings, such as ~dirty")
# Such a build is marked private in the Windows version blocks, with this text as PrivateBuild.
set(KESTRIX_PRIVATE_BUILD "" CACHE STRING "PrivateBuild of the version blocks (not private when empty)")
set(KESTRIX_COMPANY_NAME "Kestrix UPDATER" CACHE STRING "CompanyName of the version blocks")
set(KESTRIX_COPYRIGHT "" CACHE STRING "LegalCopyright of the version blocks (none when empty)")

foreach(var KESTRIX_FILE_VERSION KESTRIX_PRODUCT_VERSION)
  if(NOT ${var} MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "${var}: '${${var}}' is not four numbers such as 1.0.0.2")
  endif()
  foreach(n ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    if(n GREATER 65535 OR n MATCHES "^0[0-9]")
      message(FATAL_ERROR "${var}: '${${var}}': each number is 0 to 65535, without leading zeros")
    endif()
  endforeach()
  # The version block's numeric form, "1, 0, 0, 2".
  string(REPLACE "." ", " ${var}_COMMAS "${${var}}")
endforeach()
if(NOT KESTRIX_VERSION_SUFFIX MATCHES "^([~+][0-9A-Za-z.]+)?$")
  message(FATAL_ERROR "KESTRIX_VERSION_SUFFIX: '${KESTRIX_VERSION_SUFFIX}' is not ~ or + and letters, digits or dots")
endif()
# The names go into C and resource string literals as they are: no quote, backslash or control
# character can reach them.
foreach(var KESTRIX_COMPANY_NAME KESTRIX_COPYRIGHT KESTRIX_PRIVATE_BUILD)
  string(HEX "${${var}}" hex)
  string(REGEX MATCHALL ".." hex_bytes "${hex}")
  set(bad "")
  foreach(byte IN LISTS hex_bytes)
    if(byte MATCHES "^[01]." OR byte STREQUAL "7f" OR byte STREQUAL "22" OR byte STREQUAL "5c")
      set(bad 1)
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "${var}: '${${var}}' holds a quote, a backslash or a control character")
  endif()
endforeach()
if(KESTRIX_COMPANY_NAME STREQUAL "")
  message(FATAL_ERROR "KESTRIX_COMPANY_NAME is empty")
endif()
foreach(name COPYRIGHT PRIVATE_BUILD)
  if(KESTRIX_${name} STREQUAL "")
    set(KESTRIX_HAS_${name} 0)
  else()
    set(KESTRIX_HAS_${name} 1)
  endif()
endforeach()
