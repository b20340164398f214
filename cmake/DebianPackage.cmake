# The Debian package, quorrelin_<version>_<arch>.deb, made by CPack from the install rules
# (`cpack -G DEB` in the build folder; scripts/package builds and packs). Besides the installed
# program it carries what Debian asks of every package: the copyright file naming the licences of
# what it carries, the changelog and a manual page. The Depends line is dpkg-shlibdeps' reading of
# the program's and the library's real needs.
include(GNUInstallDirs)

set(QV_PACKAGE_MAINTAINER "Bresolta <quorrelin@bresolta.com>" CACHE STRING
  "Maintainer of the Debian package (name <address>)")

file(READ "${PROJECT_SOURCE_DIR}/third_party/ort/package.json" qv_ort_manifest)
string(JSON QV_ORT_VERSION GET "${qv_ort_manifest}" dependencies onnxruntime-node)
set(QV_VERSION ${PROJECT_VERSION})

set(qv_pkg_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(packaging/copyright ${qv_pkg_dir}/copyright @ONLY)
# Debian keeps the changelog and manual pages compressed, without a time stamp in the archive.
set(qv_gzipped "")
foreach(doc changelog quorrelin.1)
  configure_file(packaging/${doc} ${qv_pkg_dir}/${doc} @ONLY)
  add_custom_command(OUTPUT ${qv_pkg_dir}/${doc}.gz
    COMMAND gzip -9 -n -c ${qv_pkg_dir}/${doc} > ${qv_pkg_dir}/${doc}.gz
    DEPENDS ${qv_pkg_dir}/${doc}
    COMMENT "Compressing ${doc}")
  list(APPEND qv_gzipped ${qv_pkg_dir}/${doc}.gz)
endforeach()
add_custom_target(qv_package_documents ALL DEPENDS ${qv_gzipped})
# Whatever builds the program can install it (`cmake --install` takes these too).
add_dependencies(quorrelin qv_package_documents)

install(FILES ${qv_pkg_dir}/copyright ${qv_pkg_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorrelin)
install(FILES ${qv_pkg_dir}/quorrelin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# What lintian reports that this package must keep, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorrelin)

# Packing builds only what is installed (scripts/package builds it), not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorrelin)
set(CPACK_PACKAGE_VENDOR Bresolta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file manager with local AI organisation")
set(CPACK_PACKAGE_DESCRIPTION "Quorrelin browses and changes files, keeps a recycle bin, writes plain and
encrypted ZIP archives, searches by name and by content, finds duplicates,
analyses disk use, hashes files, and builds a local semantic index per folder
for natural-language search and classification of files, in seven languages.
Everything runs on the user's own machine.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# The install rules' own prefix, so that the desktop entry names /usr/bin/quorrelin.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
