# Every third-party library as one imported target:
#   onnxruntime::onnxruntime, Orvinta::libsql, Orvinta::tokenizers,
#   PkgConfig::Poppler, CURL::libcurl, libzip::zip

# ONNX Runtime: an installed package (Homebrew, a distribution) first, else
# the copy that scripts/setup.sh cached.
find_package(onnxruntime CONFIG QUIET)
if(NOT TARGET onnxruntime::onnxruntime)
    if(NOT ORT_ROOT OR NOT EXISTS "${ORT_ROOT}/include/onnxruntime_cxx_api.h")
        message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup.sh or pass -DORT_ROOT=<dir with include/ and lib/>")
    endif()
    find_library(ORT_LIBRARY NAMES onnxruntime PATHS "${ORT_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
    # The file itself rather than the development symlink, and its soname,
    # so that installing the runtime artifacts copies both.
    file(REAL_PATH "${ORT_LIBRARY}" ORT_LIBRARY_FILE)
    add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(onnxruntime::onnxruntime PROPERTIES
        IMPORTED_LOCATION "${ORT_LIBRARY_FILE}"
        INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        set_target_properties(onnxruntime::onnxruntime PROPERTIES IMPORTED_SONAME "libonnxruntime.so.1")
    endif()
    message(STATUS "ONNX Runtime: ${ORT_LIBRARY}")
endif()

# libSQL: the static build of its amalgamation made by scripts/setup.sh.
if(NOT LIBSQL_ROOT OR NOT EXISTS "${LIBSQL_ROOT}/include/sqlite3.h")
    message(FATAL_ERROR "libSQL not found: run scripts/setup.sh or pass -DLIBSQL_ROOT=<dir>")
endif()
add_library(Orvinta::libsql STATIC IMPORTED GLOBAL)
find_package(Threads REQUIRED)
set_target_properties(Orvinta::libsql PROPERTIES
    IMPORTED_LOCATION "${LIBSQL_ROOT}/lib/liblibsql.a"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBSQL_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")

# The Hugging Face tokenizers crate behind our own C ABI, built by cargo in
# release mode into the cache directory so that fresh clones reuse it. The
# first build takes minutes: cargo shows its own progress (a line per crate,
# a bar on a terminal), and a line a minute says that it is still at work.
find_program(CARGO_EXECUTABLE cargo HINTS "$ENV{HOME}/.cargo/bin" REQUIRED)
if(NOT ORVINTA_CARGO_TARGET_DIR)
    set(ORVINTA_CARGO_TARGET_DIR "${ORVINTA_CACHE}/cargo-target")
endif()
set(TOKENIZERS_CRATE_DIR "${CMAKE_SOURCE_DIR}/native/tokenizers-capi")
set(TOKENIZERS_LIBRARY "${ORVINTA_CARGO_TARGET_DIR}/release/${CMAKE_STATIC_LIBRARY_PREFIX}orvinta_tokenizers_capi${CMAKE_STATIC_LIBRARY_SUFFIX}")
file(GLOB TOKENIZERS_CRATE_SOURCES CONFIGURE_DEPENDS "${TOKENIZERS_CRATE_DIR}/src/*.rs")
add_custom_command(
    OUTPUT "${TOKENIZERS_LIBRARY}"
    COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${ORVINTA_CARGO_TARGET_DIR}
            bash "${CMAKE_SOURCE_DIR}/scripts/with_progress.sh" "Building the tokenizers crate"
            ${CARGO_EXECUTABLE} build --release --locked
            --manifest-path "${TOKENIZERS_CRATE_DIR}/Cargo.toml"
    DEPENDS ${TOKENIZERS_CRATE_SOURCES} "${TOKENIZERS_CRATE_DIR}/Cargo.toml" "${TOKENIZERS_CRATE_DIR}/Cargo.lock"
    WORKING_DIRECTORY "${TOKENIZERS_CRATE_DIR}"
    COMMENT "Building the tokenizers crate"
    USES_TERMINAL)
add_custom_target(tokenizers_crate DEPENDS "${TOKENIZERS_LIBRARY}")
add_library(Orvinta::tokenizers STATIC IMPORTED GLOBAL)
set_target_properties(Orvinta::tokenizers PROPERTIES
    IMPORTED_LOCATION "${TOKENIZERS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TOKENIZERS_CRATE_DIR}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")
add_dependencies(Orvinta::tokenizers tokenizers_crate)

find_package(PkgConfig REQUIRED)
pkg_check_modules(Poppler REQUIRED IMPORTED_TARGET poppler-cpp)
find_package(CURL REQUIRED)
# pkg-config rather than libzip's CMake package: Debian's package config also
# names the command-line tools, which live in another package.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(libzip::zip ALIAS PkgConfig::LIBZIP)
