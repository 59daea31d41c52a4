# Run by CPack once the packages are made. Debian: CPack gives a package
# with a library below /usr/lib maintainer scripts that call ldconfig, and
# leaves them out only when CPACK_DEBIAN_<COMPONENT>_PACKAGE_CONTROL_EXTRA
# names scripts of those names to ship instead. The library needs no
# script at all: its ldconfig trigger has dpkg run ldconfig. So its package
# is made again from its own contents without them.

if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name ${package} NAME)
    if(name MATCHES "^${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}_")
      set(tree ${CPACK_TOPLEVEL_DIRECTORY}/without-scripts)
      file(REMOVE_RECURSE ${tree})
      execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree}
                      COMMAND_ERROR_IS_FATAL ANY)
      file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
      execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
      file(REMOVE_RECURSE ${tree})
    endif()
  endforeach()
endif()
