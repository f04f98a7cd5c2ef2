# The Windows application Update.exe: the framework layer, the main window and the entry point.
set(KESTRIX_FRAMEWORK_DIR ${PROJECT_SOURCE_DIR}/framework)

# Everything but the entry point and the application object, so that tests can drive the window.
add_library(kestrix_window STATIC
  ${KESTRIX_FRAMEWORK_DIR}/wnd.cpp
  ${KESTRIX_FRAMEWORK_DIR}/dialog.cpp
  ${KESTRIX_FRAMEWORK_DIR}/gdi.cpp
  ${KESTRIX_FRAMEWORK_DIR}/file_dialog.cpp
  ${KESTRIX_FRAMEWORK_DIR}/win_app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update_dlg.cpp)
target_include_directories(kestrix_window PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/res)
target_link_libraries(kestrix_window PUBLIC
  kestrix_engine kestrix_texts kestrix_serial
  user32 gdi32 advapi32 setupapi)

# The application object is a global that nothing references: it must be linked in directly.
add_executable(Update WIN32
  ${KESTRIX_FRAMEWORK_DIR}/win_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update_app.cpp)
target_link_libraries(Update PRIVATE kestrix_window kestrix_resources)
set_target_properties(Update PROPERTIES OUTPUT_NAME Update)
# The entry point is wWinMain.
target_link_options(Update PRIVATE -municode)

# The end-to-end test's probe, which reads and presses the window's controls from outside.
if(KESTRIX_TESTS)
  add_executable(kx_probe ${PROJECT_SOURCE_DIR}/tests/e2e/probe.cpp)
  target_link_options(kx_probe PRIVATE -municode)
  target_link_libraries(kx_probe PRIVATE user32 comctl32)
endif()
