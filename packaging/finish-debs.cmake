# Run by CPack once the packages are made. Debian: each package is made
# again from its own contents with what this CPack cannot say:
# - the Multi-Arch field (CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH), which
#   CPack writes only from CMake 3.31 on;
# - no maintainer scripts for the library: CPack gives a package with a
#   library below /usr/lib scripts that call ldconfig, and leaves them out
#   only when CPACK_DEBIAN_<COMPONENT>_PACKAGE_CONTROL_EXTRA names scripts
#   of those names to ship instead. The library needs none: its ldconfig
#   trigger has dpkg run ldconfig.

if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(name ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(package)
    foreach(file IN LISTS CPACK_PACKAGE_FILES)
      get_filename_component(file_name ${file} NAME)
      if(file_name MATCHES "^${name}_")
        set(package ${file})
      endif()
    endforeach()
    if(NOT package)
      message(FATAL_ERROR "no package of ${name} among ${CPACK_PACKAGE_FILES}")
    endif()

    set(tree ${CPACK_TOPLEVEL_DIRECTORY}/rebuilt-${component})
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree}
                    COMMAND_ERROR_IS_FATAL ANY)
    set(multiarch ${CPACK_DEBIAN_${upper}_PACKAGE_MULTIARCH})
    file(READ ${tree}/DEBIAN/control control)
    if(multiarch AND NOT control MATCHES "(^|\n)Multi-Arch:")
      # After the Architecture field, where dpkg puts it.
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n"
             control "${control}")
      file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
    if(component STREQUAL "library")
      file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
  endforeach()
endif()
