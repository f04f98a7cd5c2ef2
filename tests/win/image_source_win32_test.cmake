# The image source suite runs the command line's own image copy.
target_link_libraries(kestrix_win_tests PRIVATE kestrix_cli_lib)
