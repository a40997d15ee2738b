# Last step of `cmake --install` (see QmInstall.cmake): the install's records
# in its registry key, then the dynamic linker's cache. In: what
# QmInstallBegin.cmake set, QM_INSTALL_LIBDIR.
#
# The records are two values of the key (type REG_MULTI_SZ, one path per
# line): InstallManifest, every file the install wrote, the records
# included; InstallFolders, the folders it created. They belong to the
# registry store the install wrote, so another install from the same build
# into another store (the demonstration's, a test's) leaves them alone, and
# `uninstall` takes back exactly the installs into the store in force (an
# earlier one into another prefix included, see QmInstallBegin.cmake).
message(STATUS "Installing: $ENV{DESTDIR}${QM_INSTALL_KEY_DIR}/InstallFolders")
message(STATUS "Installing: $ENV{DESTDIR}${QM_INSTALL_KEY_DIR}/InstallManifest")
qm_install_write_records("${QM_INSTALL_NEW_DIRS}" "${CMAKE_INSTALL_MANIFEST_FILES}" FALSE)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${QM_INSTALL_KEY_DIR}/InstallManifest" "${QM_INSTALL_KEY_DIR}/InstallFolders")
list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)

set(QM_ROOT "$ENV{DESTDIR}")
set(QM_LIBDIR "${QM_INSTALL_LIBDIR}")
if(NOT IS_ABSOLUTE "${QM_LIBDIR}")
  set(QM_LIBDIR "${CMAKE_INSTALL_PREFIX}/${QM_LIBDIR}")
endif()
qm_install_normalize(QM_LIBDIR "${QM_LIBDIR}")
include("${CMAKE_CURRENT_LIST_DIR}/QmLdconfig.cmake")
if(NOT qm_system_folder AND QM_ROOT STREQUAL "")
  message(STATUS "Programs build against this install with PKG_CONFIG_PATH=${QM_LIBDIR}/pkgconfig")
endif()
