# Installing and packaging Orvinta.
#
#   Linux  the executable in the private directory <libdir>/orvinta with
#          version.json and the PDF reader's helper program orvinta-pdf-text
#          beside it and ONNX Runtime in its lib directory, and bin/orvinta a
#          relative symbolic link to it; the desktop entry, the hicolor icons, the AppStream metainfo,
#          the manual page, and the copyright file and changelog that a
#          Debian package has. CPack makes a .tar.gz and a .deb.
#   macOS  Orvinta.app, with version.json and orvinta-pdf-text beside the
#          executable in Contents/MacOS, where the application looks for
#          them. CPack makes a .dmg.
#
# The package version is the one in version.json, the same text the running
# application reports.

include(GNUInstallDirs)

set(ORVINTA_APP_ID "app.orvinta.Orvinta")
set(ORVINTA_DATA_DIR "${PROJECT_SOURCE_DIR}/data")

set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/version.json")
file(READ "${PROJECT_SOURCE_DIR}/version.json" _orvinta_version_json)
string(JSON ORVINTA_VERSION GET "${_orvinta_version_json}" version)
if(NOT ORVINTA_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
    # Debian versions and CFBundleShortVersionString both need digits and dots.
    message(FATAL_ERROR "version.json: \"${ORVINTA_VERSION}\" is not a version of the form 1.2.3")
endif()
if(NOT ORVINTA_VERSION STREQUAL PROJECT_VERSION)
    message(WARNING "version.json says ${ORVINTA_VERSION}, project() says ${PROJECT_VERSION}; packages use ${ORVINTA_VERSION}")
endif()

# The release date in the metainfo: the day version.json last changed, so
# that rebuilding the same release gives the same file.
if(NOT ORVINTA_RELEASE_DATE)
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --date=short --format=%cd -- version.json
                        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                        OUTPUT_VARIABLE ORVINTA_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
    endif()
    if(NOT ORVINTA_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
        string(TIMESTAMP ORVINTA_RELEASE_DATE "%Y-%m-%d" UTC)
    endif()
endif()

set(CPACK_PACKAGE_NAME "Orvinta")
set(CPACK_PACKAGE_VENDOR "Orvinta")
set(CPACK_PACKAGE_VERSION "${ORVINTA_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Search your own documents by meaning")
# What the package says of the model, which it does not hold: a build with
# the packager's address downloads it, one without installs an archive.
if(ORVINTA_DEFAULT_MODEL_URL)
    set(ORVINTA_MODEL_SENTENCE "The embedding model is not part of the package: Orvinta offers to download it on first use.")
    string(CONCAT _orvinta_model_lines
        "The embedding model is not part of the package:\n"
        "Orvinta offers to download it on first use.")
else()
    # No quotation marks: CPack would split the description at them.
    set(ORVINTA_MODEL_SENTENCE
        "The embedding model is not part of the package: install a model archive with the command orvinta --install-model ARCHIVE.")
    string(CONCAT _orvinta_model_lines
        "The embedding model is not part of the package: install a model\n"
        "archive with the command orvinta --install-model ARCHIVE.")
endif()
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Orvinta reads the plain-text files and PDFs in a folder of yours, turns\n"
    "each one into an embedding with a local model and answers a query with\n"
    "the ten nearest documents.\n" "${_orvinta_model_lines}\n"
    "Apart from the model download and a check for new versions nothing\n"
    "leaves the computer.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://orvinta.app")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Orvinta")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_THREADS 0)

if(APPLE)
    # An application bundle. version.json reaches Contents/MacOS through the
    # copy after linking in src/CMakeLists.txt, which writes it beside the
    # executable wherever that is, and install(TARGETS) copies the bundle
    # whole. Orvinta.icns is rendered from data/icons/orvinta.svg.
    set(_orvinta_icon "${ORVINTA_DATA_DIR}/macos/Orvinta.icns")
    target_sources(orvinta PRIVATE "${_orvinta_icon}")
    set_source_files_properties("${_orvinta_icon}" TARGET_DIRECTORY orvinta
                                PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_target_properties(orvinta PROPERTIES
        MACOSX_BUNDLE TRUE
        OUTPUT_NAME "Orvinta"
        MACOSX_BUNDLE_INFO_PLIST "${ORVINTA_DATA_DIR}/macos/Info.plist.in"
        MACOSX_BUNDLE_BUNDLE_NAME "Orvinta"
        MACOSX_BUNDLE_GUI_IDENTIFIER "${ORVINTA_APP_ID}"
        MACOSX_BUNDLE_BUNDLE_VERSION "${ORVINTA_VERSION}"
        MACOSX_BUNDLE_SHORT_VERSION_STRING "${ORVINTA_VERSION}"
        MACOSX_BUNDLE_LONG_VERSION_STRING "${ORVINTA_VERSION}"
        MACOSX_BUNDLE_INFO_STRING "Orvinta ${ORVINTA_VERSION}"
        MACOSX_BUNDLE_ICON_FILE "Orvinta.icns"
        MACOSX_BUNDLE_COPYRIGHT "© Orvinta"
        XCODE_ATTRIBUTE_PRODUCT_BUNDLE_IDENTIFIER "${ORVINTA_APP_ID}")
    install(TARGETS orvinta BUNDLE DESTINATION .)
    # The helper is built straight into the bundle, which is installed whole.
    set_target_properties(orvinta-pdf-text PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "$<TARGET_BUNDLE_CONTENT_DIR:orvinta>/MacOS")

    # Qt, ONNX Runtime and the other Homebrew libraries go into
    # Contents/Frameworks through macdeployqt.
    if(COMMAND qt_generate_deploy_app_script AND Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
        qt_generate_deploy_app_script(TARGET orvinta OUTPUT_SCRIPT _orvinta_deploy_script
                                      NO_UNSUPPORTED_PLATFORM_ERROR)
        install(SCRIPT "${_orvinta_deploy_script}")
    else()
        message(STATUS "Qt ${Qt6_VERSION} has no deployment script: the installed bundle uses the libraries where they are")
    endif()

    set(CPACK_GENERATOR "DragNDrop")
    set(CPACK_DMG_VOLUME_NAME "Orvinta")
    set(CPACK_PACKAGE_FILE_NAME "Orvinta-${ORVINTA_VERSION}")
    set(CPACK_PACKAGE_ICON "${_orvinta_icon}")
else()
    # The executable, version.json (which it reads from its own directory),
    # the PDF reader's helper and ONNX Runtime, which is not a distribution
    # package, lie together in a private directory; the executable finds the
    # library there through its RUNPATH, and the directory can be moved as a
    # whole. The kernel names the executable by its real place, so a start
    # through the link in bin finds version.json and the helper beside it.
    # The library lies one level further down, in lib: CPack's Debian
    # generator gives a package with a shared library in /usr/lib or a
    # directory just below it maintainer scripts that run ldconfig, which
    # a library no other program links needs no more than lintian wants.
    set(ORVINTA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/orvinta")
    set_target_properties(orvinta PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
    install(TARGETS orvinta orvinta-pdf-text RUNTIME DESTINATION "${ORVINTA_PRIVATE_LIBDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/version.json" DESTINATION "${ORVINTA_PRIVATE_LIBDIR}")
    install(IMPORTED_RUNTIME_ARTIFACTS onnxruntime::onnxruntime
            LIBRARY DESTINATION "${ORVINTA_PRIVATE_LIBDIR}/lib")
    file(RELATIVE_PATH _orvinta_bin_to_private "${CMAKE_INSTALL_FULL_BINDIR}"
         "${CMAKE_INSTALL_PREFIX}/${ORVINTA_PRIVATE_LIBDIR}/orvinta")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/data/bin")
    file(CREATE_LINK "${_orvinta_bin_to_private}" "${PROJECT_BINARY_DIR}/data/bin/orvinta" SYMBOLIC)
    install(FILES "${PROJECT_BINARY_DIR}/data/bin/orvinta" DESTINATION "${CMAKE_INSTALL_BINDIR}")

    # What Debian asks of every package: the copyright file (the libraries
    # carried, with the Rust crates linked in and their licences, written
    # by scripts/write_copyright.py once the crates are built) and a
    # changelog; both in the package's own doc directory, the changelog and
    # the manual page compressed as Debian's tools do (gzip -9n).
    set(ORVINTA_PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/orvinta")
    set(_orvinta_copyright "${PROJECT_BINARY_DIR}/data/copyright")
    add_custom_command(OUTPUT "${_orvinta_copyright}"
        COMMAND ${CMAKE_COMMAND} -E env CARGO=${CARGO_EXECUTABLE} CARGO_TARGET_DIR=${ORVINTA_CARGO_TARGET_DIR}
                python3 "${PROJECT_SOURCE_DIR}/scripts/write_copyright.py" "${ORVINTA_DATA_DIR}/copyright.in"
                "${_orvinta_copyright}" "${PROJECT_SOURCE_DIR}/native/tokenizers-capi/Cargo.toml"
                "${PROJECT_SOURCE_DIR}/native/libsql-source/Cargo.toml"
        DEPENDS "${ORVINTA_DATA_DIR}/copyright.in" "${PROJECT_SOURCE_DIR}/scripts/write_copyright.py"
                "${PROJECT_SOURCE_DIR}/native/tokenizers-capi/Cargo.lock"
                "${PROJECT_SOURCE_DIR}/native/libsql-source/Cargo.lock" tokenizers_crate
        COMMENT "Writing the packages' copyright file")
    add_custom_target(orvinta_copyright ALL DEPENDS "${_orvinta_copyright}")
    install(FILES "${_orvinta_copyright}" DESTINATION "${ORVINTA_PACKAGE_DOC_DIR}")

    set(ORVINTA_PACKAGE_MAINTAINER "Orvinta <packages@orvinta.app>" CACHE STRING "Maintainer named in the .deb")
    execute_process(COMMAND date -u -R -d "${ORVINTA_RELEASE_DATE} 12:00:00"
                    OUTPUT_VARIABLE _orvinta_release_time OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(WRITE "${PROJECT_BINARY_DIR}/data/changelog"
         "orvinta (${ORVINTA_VERSION}) unstable; urgency=medium\n\n"
         "  * Orvinta ${ORVINTA_VERSION}.\n\n"
         " -- ${ORVINTA_PACKAGE_MAINTAINER}  ${_orvinta_release_time}\n")
    configure_file("${ORVINTA_DATA_DIR}/orvinta.1" "${PROJECT_BINARY_DIR}/data/orvinta.1" COPYONLY)
    set(_orvinta_notices "${ORT_ROOT}/ThirdPartyNotices.txt")
    if(EXISTS "${_orvinta_notices}")
        configure_file("${_orvinta_notices}" "${PROJECT_BINARY_DIR}/data/onnxruntime-ThirdPartyNotices.txt" COPYONLY)
    else()
        message(STATUS "No ThirdPartyNotices.txt beside ONNX Runtime (scripts/setup.sh puts it there): the packages lack it")
    endif()
    foreach(_orvinta_plain IN ITEMS changelog orvinta.1 onnxruntime-ThirdPartyNotices.txt)
        if(EXISTS "${PROJECT_BINARY_DIR}/data/${_orvinta_plain}")
            execute_process(COMMAND gzip -9nf "${PROJECT_BINARY_DIR}/data/${_orvinta_plain}" COMMAND_ERROR_IS_FATAL ANY)
        endif()
    endforeach()
    install(FILES "${PROJECT_BINARY_DIR}/data/changelog.gz" DESTINATION "${ORVINTA_PACKAGE_DOC_DIR}")
    if(EXISTS "${PROJECT_BINARY_DIR}/data/onnxruntime-ThirdPartyNotices.txt.gz")
        install(FILES "${PROJECT_BINARY_DIR}/data/onnxruntime-ThirdPartyNotices.txt.gz"
                DESTINATION "${ORVINTA_PACKAGE_DOC_DIR}")
    endif()
    install(FILES "${PROJECT_BINARY_DIR}/data/orvinta.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

    # Desktop integration: the launcher entry, the icon in every hicolor
    # size, and the AppStream description for software centres.
    install(FILES "${ORVINTA_DATA_DIR}/${ORVINTA_APP_ID}.desktop"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
    install(FILES "${ORVINTA_DATA_DIR}/icons/orvinta.svg"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
    install(DIRECTORY "${ORVINTA_DATA_DIR}/icons/hicolor/"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor"
            FILES_MATCHING PATTERN "*.png")
    configure_file("${ORVINTA_DATA_DIR}/${ORVINTA_APP_ID}.metainfo.xml.in"
                   "${PROJECT_BINARY_DIR}/data/${ORVINTA_APP_ID}.metainfo.xml" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/data/${ORVINTA_APP_ID}.metainfo.xml"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

    set(CPACK_GENERATOR "TGZ;DEB")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVINTA_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
    set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
    # Depends from the libraries the binaries link (dpkg-shlibdeps); the
    # bundled ONNX Runtime is found through the private directory.
    find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
    if(DPKG_SHLIBDEPS_EXECUTABLE)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        # Without dpkg-dev: what dpkg-shlibdeps computes on Debian 12.
        set(CPACK_DEBIAN_PACKAGE_DEPENDS
            "libc6 (>= 2.34), libcurl4 (>= 7.66.0), libgcc-s1 (>= 4.2), libpoppler-cpp0v5 (>= 22.12.0), libqt6core6 (>= 6.4.0), libqt6network6 (>= 6.1.2), libqt6widgets6 (>= 6.1.2), libstdc++6 (>= 11), libzip4 (>= 1.0)")
        message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the .deb's Depends are the fixed list for Debian 12")
    endif()
    # Certificates for the HTTPS model download and update check; the native
    # Wayland platform plugin; a colour emoji font, without which the status
    # lines' marks show as empty boxes; xdg-open, through which a hit opens
    # in its application.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, qt6-wayland, fonts-noto-color-emoji, xdg-utils")
endif()

include(CPack)
