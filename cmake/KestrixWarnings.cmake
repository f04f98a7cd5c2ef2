# The product's warnings: the common ones and a strict set that the product's code builds clean
# under; KESTRIX_WERROR (the test builds turn it on) makes every warning an error, so that it stays
# clean. The tests' own code keeps the common set: GoogleTest's macros trip the strict one
# (kestrix_relax_warnings, in tests/).
option(KESTRIX_WERROR "Make every warning an error (the test builds do)" OFF)

set(KESTRIX_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wpedantic -Wold-style-cast
    -Wnon-virtual-dtor -Wcast-qual -Wnull-dereference)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTRIX_STRICT_WARNINGS -Wlogical-op -Wuseless-cast)
endif()

add_compile_options(-Wall -Wextra "$<$<COMPILE_LANGUAGE:CXX>:${KESTRIX_STRICT_WARNINGS}>")
if(KESTRIX_WERROR)
  add_compile_options(-Werror)
endif()

# The code of the folder that calls it (the tests) keeps only the common warnings.
macro(kestrix_relax_warnings)
  string(REPLACE "-W" "-Wno-" kestrix_relaxed "${KESTRIX_STRICT_WARNINGS}")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${kestrix_relaxed}>")
endmacro()
