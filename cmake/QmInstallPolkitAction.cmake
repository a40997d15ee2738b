# At install time: the USB access helper's polkit action from
# QM_POLKIT_TEMPLATE, its exec path the helper as installed under this
# install's prefix (QM_LIBEXECDIR relative to it, or absolute). It goes where
# polkitd reads it, whatever the prefix (QM_INSTALL_POLKIT_DIR, see
# QmInstallBegin.cmake). Where that folder cannot be written (an install
# without root) it is left out with a warning: pkexec then asks with its
# generic prompt. qm_install_writable comes from QmInstallPlace.cmake, which
# the install's first step included.
if(NOT IS_ABSOLUTE "${QM_LIBEXECDIR}")
  set(QM_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${QM_LIBEXECDIR}")
endif()
set(QM_USB_SETUP_INSTALL_PATH "${QM_LIBEXECDIR}/qmdaq/qmdaq-usb-setup")
qm_install_writable("$ENV{DESTDIR}${QM_INSTALL_POLKIT_DIR}" qm_polkit_writable)
if(NOT qm_polkit_writable)
  message(WARNING "The polkit action org.qmdaq.usb-setup is not installed: $ENV{DESTDIR}${QM_INSTALL_POLKIT_DIR} "
                  "cannot be written (install as root). Without it pkexec asks for the USB access helper with its "
                  "generic prompt.")
else()
  set(action "${QM_INSTALL_POLKIT_DIR}/org.qmdaq.usb-setup.policy")
  message(STATUS "Installing: $ENV{DESTDIR}${action}")
  configure_file("${QM_POLKIT_TEMPLATE}" "$ENV{DESTDIR}${action}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${action}")
endif()
