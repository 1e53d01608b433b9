# Installing and packaging Orvinta.
#
#   Linux  bin/orvinta with version.json and the PDF reader's helper program
#          orvinta-pdf-text beside it, ONNX Runtime in a private
#          <libdir>/orvinta found through the executable's RUNPATH, the desktop
#          entry, the hicolor icons and the AppStream metainfo. CPack makes a
#          .tar.gz and a .deb.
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
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Orvinta reads the plain-text files and PDFs in a folder of yours, turns\n"
    "each one into an embedding with a local model and answers a query with\n"
    "the ten nearest documents. The model (about 160 MB) is downloaded on\n"
    "first use; apart from that and a check for new versions nothing leaves\n"
    "the computer.")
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
    # ONNX Runtime is not a distribution package: it travels in a private
    # directory that the executable's RUNPATH names relative to itself, so
    # the installed tree can be moved as a whole.
    set(ORVINTA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/orvinta")
    file(RELATIVE_PATH _orvinta_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}/orvinta")
    set_target_properties(orvinta PROPERTIES INSTALL_RPATH "$ORIGIN/${_orvinta_bin_to_lib}")

    # version.json and the PDF reader's helper lie beside the executable:
    # the application looks for both in its own directory.
    install(TARGETS orvinta orvinta-pdf-text RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/version.json" DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(IMPORTED_RUNTIME_ARTIFACTS onnxruntime::onnxruntime
            LIBRARY DESTINATION "${ORVINTA_PRIVATE_LIBDIR}")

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
    set(ORVINTA_PACKAGE_MAINTAINER "Orvinta <packages@orvinta.app>" CACHE STRING "Maintainer named in the .deb")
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
    # lines' marks show as empty boxes.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, qt6-wayland, fonts-noto-color-emoji")
endif()

include(CPack)
