# cmake -DQM_MANIFEST=<install_manifest.txt> -DQM_CREATED_DIRS_FILE=<file> -P QmUninstall.cmake
# Removes the files the install listed (under $DESTDIR, as installed), then the
# folders the install created as far as they are empty, and brings the
# dynamic linker's cache up to date when the library was in a folder it
# searches. Set DESTDIR as for the install.
if(NOT EXISTS "${QM_MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${QM_MANIFEST} is missing (no `cmake --install` from this build)")
endif()
file(STRINGS "${QM_MANIFEST}" files)
set(libdir "")
foreach(file IN LISTS files)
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
  endif()
endforeach()

# The linker's cache, while the library folder is still there to be found.
if(NOT libdir STREQUAL "")
  set(QM_ROOT "$ENV{DESTDIR}")
  string(LENGTH "${QM_ROOT}" n)
  string(SUBSTRING "${libdir}" ${n} -1 QM_LIBDIR)
  include("${CMAKE_CURRENT_LIST_DIR}/QmLdconfig.cmake")
endif()

set(dirs "")
if(EXISTS "${QM_CREATED_DIRS_FILE}")
  file(STRINGS "${QM_CREATED_DIRS_FILE}" dirs)
endif()
# Deepest first, so that a parent is empty once its children are gone.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  set(dir "$ENV{DESTDIR}${dir}")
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
file(REMOVE "${QM_CREATED_DIRS_FILE}")

