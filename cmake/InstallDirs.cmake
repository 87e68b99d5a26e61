# Where an installation puts smdhost's parts under the GNU install directories: the host
# framework library, private to smdhost, and the plug-in directory beside it. smdhost finds both
# from its own folder, so an installed tree keeps working wherever it is unpacked.
include(GNUInstallDirs)
set(SMD_INSTALL_PRIVATE_LIBDIR lib/smd)
set(SMD_INSTALL_PLUGINDIR ${SMD_INSTALL_PRIVATE_LIBDIR}/plugins)
file(RELATIVE_PATH SMD_PRIVATE_LIBDIR_FROM_PROGRAM
  /${CMAKE_INSTALL_BINDIR} /${SMD_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH SMD_PLUGINDIR_FROM_PROGRAM /${CMAKE_INSTALL_BINDIR} /${SMD_INSTALL_PLUGINDIR})
