# Every target of the project builds with these warnings, as errors.
add_library(kivo_warnings INTERFACE)
target_compile_options(kivo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

# gcc 12 at -O3 reports -Wrestrict on string concatenations that cannot
# overlap (GCC bug 105651, fixed in gcc 13): a false error that stopped the
# release build. The warning stays on at -O1 (the sanitizer build) and with
# other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kivo_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
