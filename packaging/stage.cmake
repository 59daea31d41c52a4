# Run by CPack once every component is staged, before the packages are made.
# Both formats: the manual pages are compressed.
# Debian: each package carries the licence as its copyright file and the
# changelog made from NEWS.md, which stand in for the installed LICENSE and
# NEWS.md, and the programs lose the compiler's .comment section, which
# nothing reads.
# RPM: each package carries the licence, marked as such in its file list,
# which stands in for the installed LICENSE, and the shared library is
# executable, as rpm's tools expect.

# Each component's staged tree below the packaging prefix.
function(staged_root component out)
  set(${out} ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}
      PARENT_SCOPE)
endfunction()

function(gzip_best file)
  execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(strip_comments root)
  file(GLOB_RECURSE files ${root}/*)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${file})
      file(READ ${file} magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_MURREL_STRIP} --remove-section=.comment ${file}
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()
  endforeach()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  staged_root(${component} root)
  file(GLOB pages ${root}/${CPACK_MURREL_MANDIR}/man*/*)
  foreach(page IN LISTS pages)
    gzip_best(${page})
  endforeach()
endforeach()
staged_root(runtime runtime_root)
set(installed_doc ${runtime_root}/${CPACK_MURREL_DOCDIR})

if(CPACK_GENERATOR STREQUAL "DEB")
  file(REMOVE ${installed_doc}/LICENSE ${installed_doc}/NEWS.md)
  set(changelog ${CPACK_TOPLEVEL_DIRECTORY}/changelog)
  execute_process(
    COMMAND sh ${CPACK_MURREL_SOURCE_DIR}/packaging/debian-changelog.sh
            ${CPACK_MURREL_SOURCE_DIR}/NEWS.md ${CPACK_PACKAGE_CONTACT}
    OUTPUT_FILE ${changelog} COMMAND_ERROR_IS_FATAL ANY)
  gzip_best(${changelog})
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    staged_root(${component} root)
    set(doc ${root}/share/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    file(MAKE_DIRECTORY ${doc})
    file(COPY_FILE ${CPACK_RESOURCE_FILE_LICENSE} ${doc}/copyright)
    file(COPY_FILE ${changelog}.gz ${doc}/changelog.gz)
    strip_comments(${root})
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  file(REMOVE ${installed_doc}/LICENSE)
  staged_root(library library_root)
  file(GLOB libraries ${library_root}/${CPACK_MURREL_LIBDIR}/*.so.*)
  foreach(library IN LISTS libraries)
    if(NOT IS_SYMLINK ${library})
      file(CHMOD ${library} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    staged_root(${component} root)
    set(name ${CPACK_RPM_${upper}_PACKAGE_NAME})
    file(MAKE_DIRECTORY ${root}/share/licenses/${name})
    file(COPY_FILE ${CPACK_RESOURCE_FILE_LICENSE} ${root}/share/licenses/${name}/LICENSE)
  endforeach()
endif()
