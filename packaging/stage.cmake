# Run by CPack once every component is staged, before the packages are made.
# Debian: each package carries the licence as its copyright file and the
# changelog made from NEWS.md, the manual pages are compressed, and the
# programs lose the compiler's .comment section, which nothing reads.
# RPM: each package carries the licence, marked as such in its file list.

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

if(CPACK_GENERATOR STREQUAL "DEB")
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
    file(GLOB pages ${root}/${CPACK_MURREL_MANDIR}/man*/*)
    foreach(page IN LISTS pages)
      gzip_best(${page})
    endforeach()
    strip_comments(${root})
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    staged_root(${component} root)
    set(name ${CPACK_RPM_${upper}_PACKAGE_NAME})
    file(MAKE_DIRECTORY ${root}/share/licenses/${name})
    file(COPY_FILE ${CPACK_RESOURCE_FILE_LICENSE} ${root}/share/licenses/${name}/LICENSE)
  endforeach()
endif()
