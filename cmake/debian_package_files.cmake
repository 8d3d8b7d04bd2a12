# Run by CPack in its staging folder before it builds the Debian package:
# adds the copyright file and the changelog, compresses them and the manual
# pages as Debian does (gzip -9n: no name, no time stamp, so the same sources
# give the same package), strips the program as dh_strip does, the
# compilers' notes in .comment too, and gives every folder and file Debian's
# modes whatever the umask was, as dh_fixperms does.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")

function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(COPY "${CPACK_VANTRO_DEBIAN_FILES}/copyright" "${CPACK_VANTRO_DEBIAN_FILES}/changelog"
     DESTINATION "${doc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
compress("${doc}/changelog")

file(GLOB_RECURSE pages "${usr}/share/man/*.[1-9]")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

execute_process(
  COMMAND "${CPACK_VANTRO_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded
          "${usr}/bin/vantro"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND chmod -R u=rwX,go=rX "${usr}" COMMAND_ERROR_IS_FATAL ANY)
