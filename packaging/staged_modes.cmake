# Run by CPack on the staged tree just before it is packed. The directories install()
# creates on the way to a destination (opt/, usr/share/icons/...) are made through the
# umask of whoever packs; here every staged directory gets the package's directory mode.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
