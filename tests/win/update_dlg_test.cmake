# The main window's suite: the window code, and the source image to compare the extracted one with.
target_link_libraries(kestrix_win_tests PRIVATE kestrix_window)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/update_dlg_test.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KESTRIX_IMAGE_WINPATH=L\"Z:${KESTRIX_IMAGE_COPY}\"")
