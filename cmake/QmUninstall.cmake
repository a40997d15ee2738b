# cmake -DQM_REGISTRY_ROOT=<system store> -DQM_UNINSTALL_KEY=<key> -P QmUninstall.cmake
# Takes back the `cmake --install` runs into the registry store in force
# (found as the install found it, QmInstallPlace.cmake: set DESTDIR and
# QMDAQ_REGISTRY_ROOT as for the install, and run it as the same user):
# removes the files its InstallManifest lists (under $DESTDIR, as
# installed), then the folders its InstallFolders lists as far as they are
# empty, and brings the dynamic linker's cache up to date when the library
# was in a folder it searches.
include("${CMAKE_CURRENT_LIST_DIR}/QmInstallPlace.cmake")
set(manifest "$ENV{DESTDIR}${QM_INSTALL_KEY_DIR}/InstallManifest")
set(folders "$ENV{DESTDIR}${QM_INSTALL_KEY_DIR}/InstallFolders")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing (no `cmake --install` into the registry store "
                      "$ENV{DESTDIR}${QM_INSTALL_REGISTRY_ROOT}; set DESTDIR, QMDAQ_REGISTRY_ROOT and "
                      "XDG_CONFIG_HOME as for the install, and run as the same user). An install made before installs kept this record: run "
                      "`cmake --install` again, then uninstall.")
endif()
message(STATUS "Uninstalling what ${manifest} lists")
# Both are read first: they are among the files removed.
file(STRINGS "${manifest}" files)
set(dirs "")
if(EXISTS "${folders}")
  file(STRINGS "${folders}" dirs)
endif()
set(libdirs "")
foreach(file IN LISTS files)
  if(NOT IS_ABSOLUTE "${file}")
    continue()  # the type line
  endif()
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "Could not remove ${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
  if(file MATCHES "/libqmdaq\\.so\\.[0-9]+$")
    get_filename_component(libdir "${file}" DIRECTORY)
    list(APPEND libdirs "${libdir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES libdirs)

# The linker's cache, while the library folders are still there to be found
# (one per install the records hold).
foreach(libdir IN LISTS libdirs)
  set(QM_ROOT "$ENV{DESTDIR}")
  string(LENGTH "${QM_ROOT}" n)
  string(SUBSTRING "${libdir}" ${n} -1 QM_LIBDIR)
  include("${CMAKE_CURRENT_LIST_DIR}/QmLdconfig.cmake")
endforeach()

# Deepest first, so that a parent is empty once its children are gone.
set(made "")
foreach(dir IN LISTS dirs)
  if(IS_ABSOLUTE "${dir}")
    list(APPEND made "$ENV{DESTDIR}${dir}")
  endif()
endforeach()
list(SORT made ORDER DESCENDING)
foreach(dir IN LISTS made)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB entries LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(entries)
      message(STATUS "Keeping ${dir}: not empty")
    else()
      message(STATUS "Removing: ${dir}/")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
