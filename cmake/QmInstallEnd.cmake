# Last step of `cmake --install` (see QmInstall.cmake): the install's records
# in its registry key, then the dynamic linker's cache. In: what
# QmInstallBegin.cmake set, QM_INSTALL_LIBDIR.
#
# The records are two values of the key (type REG_MULTI_SZ, one path per
# line): InstallManifest, every file the install wrote, the records
# included; InstallFolders, the folders it created. They belong to the
# registry store the install wrote, so another install from the same build
# into another store (the demonstration's, a test's) leaves them alone, and
# `uninstall` takes back exactly the last install into the store in force.
set(qm_manifest "${QM_INSTALL_KEY_DIR}/InstallManifest")
set(qm_folders "${QM_INSTALL_KEY_DIR}/InstallFolders")

# Folders an earlier install into this store made stay noted while they exist.
set(qm_created "")
if(EXISTS "$ENV{DESTDIR}${qm_folders}")
  file(STRINGS "$ENV{DESTDIR}${qm_folders}" qm_lines)
  foreach(dir IN LISTS qm_lines)
    if(IS_ABSOLUTE "${dir}" AND IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND qm_created "${dir}")
    endif()
  endforeach()
endif()
foreach(dir IN LISTS QM_INSTALL_NEW_DIRS)
  if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
    list(APPEND qm_created "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES qm_created)

list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qm_manifest}" "${qm_folders}")
list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
list(JOIN qm_created "\n" qm_text)
message(STATUS "Installing: $ENV{DESTDIR}${qm_folders}")
file(WRITE "$ENV{DESTDIR}${qm_folders}" "REG_MULTI_SZ\n${qm_text}\n")
list(JOIN CMAKE_INSTALL_MANIFEST_FILES "\n" qm_text)
message(STATUS "Installing: $ENV{DESTDIR}${qm_manifest}")
file(WRITE "$ENV{DESTDIR}${qm_manifest}" "REG_MULTI_SZ\n${qm_text}\n")

set(QM_ROOT "$ENV{DESTDIR}")
set(QM_LIBDIR "${QM_INSTALL_LIBDIR}")
if(NOT IS_ABSOLUTE "${QM_LIBDIR}")
  set(QM_LIBDIR "${CMAKE_INSTALL_PREFIX}/${QM_LIBDIR}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/QmLdconfig.cmake")
