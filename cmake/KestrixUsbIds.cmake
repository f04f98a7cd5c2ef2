# KESTRIX_USB_IDS names the camera's USB ids, a comma list of VVVV:PPPP (hex). A build that knows
# them matches cameras by them (the station, the page's port chooser, the udev rule); an empty
# value means the build does not know them. Checked here so that a typo never ships.
set(KESTRIX_USB_IDS "" CACHE STRING "The camera's USB ids, a comma list of VVVV:PPPP (hex)")

set(KESTRIX_USB_IDS_LIST "")
if(NOT KESTRIX_USB_IDS STREQUAL "")
  string(REPLACE "," ";" kestrix_usb_ids_items "${KESTRIX_USB_IDS}")
  foreach(item IN LISTS kestrix_usb_ids_items)
    string(STRIP "${item}" item)
    if(NOT item MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
      message(FATAL_ERROR "KESTRIX_USB_IDS: '${item}' is not VVVV:PPPP (four hex digits each)")
    endif()
    string(TOLOWER "${item}" item)
    if(NOT item IN_LIST KESTRIX_USB_IDS_LIST)
      list(APPEND KESTRIX_USB_IDS_LIST "${item}")
    endif()
  endforeach()
  message(STATUS "Camera USB ids: ${KESTRIX_USB_IDS_LIST}")
endif()
# The normalised form: lower-case, no spaces, no repeats, comma-separated.
string(REPLACE ";" "," KESTRIX_USB_IDS_NORMALISED "${KESTRIX_USB_IDS_LIST}")
