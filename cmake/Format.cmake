# `cmake --build --preset default --target format` lays out the C++ sources
# of src/, tests/, bench/ and fuzz/ after .clang-format, in place. It needs
# clang-format (Debian: apt-get install clang-format), which nothing else
# needs: without it the target says so and the build is not affected.
find_program(ORVINTA_CLANG_FORMAT NAMES clang-format clang-format-14 DOC "clang-format, for the format target")
if(ORVINTA_CLANG_FORMAT)
    file(GLOB_RECURSE ORVINTA_FORMAT_SOURCES CONFIGURE_DEPENDS
         "${PROJECT_SOURCE_DIR}/src/*.cpp" "${PROJECT_SOURCE_DIR}/src/*.h"
         "${PROJECT_SOURCE_DIR}/tests/*.cpp" "${PROJECT_SOURCE_DIR}/tests/*.h"
         "${PROJECT_SOURCE_DIR}/bench/*.cpp" "${PROJECT_SOURCE_DIR}/bench/*.h"
         "${PROJECT_SOURCE_DIR}/fuzz/*.cpp" "${PROJECT_SOURCE_DIR}/fuzz/*.h")
    add_custom_target(format
        COMMAND "${ORVINTA_CLANG_FORMAT}" -i --style=file ${ORVINTA_FORMAT_SOURCES}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        COMMENT "Formatting the C++ sources with ${ORVINTA_CLANG_FORMAT}"
        VERBATIM)
else()
    add_custom_target(format
        COMMAND "${CMAKE_COMMAND}" -E echo "format: clang-format was not found; install it (Debian: apt-get install clang-format) and configure again"
        COMMAND "${CMAKE_COMMAND}" -E false
        VERBATIM)
endif()
