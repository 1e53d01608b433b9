# `cmake --build --preset default --target format` lays out the C++ sources
# of src/, tests/, bench/ and fuzz/ after .clang-format, in place. It needs
# clang-format (Debian: apt-get install clang-format), which nothing else
# needs: without it the target says so and the build is not affected.
# The target runs scripts/check_format.sh --fix, so that it lays out exactly
# the files CI checks: git's tracked and new, unignored files, not a glob.
find_program(ORVINTA_CLANG_FORMAT NAMES clang-format clang-format-14 DOC "clang-format, for the format target")
if(ORVINTA_CLANG_FORMAT)
    add_custom_target(format
        COMMAND "${CMAKE_COMMAND}" -E env "CLANG_FORMAT=${ORVINTA_CLANG_FORMAT}"
                bash "${PROJECT_SOURCE_DIR}/scripts/check_format.sh" --fix
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        COMMENT "Formatting the C++ sources with ${ORVINTA_CLANG_FORMAT}"
        VERBATIM)
else()
    add_custom_target(format
        COMMAND "${CMAKE_COMMAND}" -E echo "format: clang-format was not found; install it (Debian: apt-get install clang-format) and configure again"
        COMMAND "${CMAKE_COMMAND}" -E false
        VERBATIM)
endif()
