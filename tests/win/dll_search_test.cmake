# The DLL search suite plants the marker DLL of the release tests beside the test program.
add_dependencies(kestrix_win_tests kx_plant)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dll_search_test.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KESTRIX_PLANT_DLL_WINPATH=L\"Z:$<TARGET_FILE:kx_plant>\"")
