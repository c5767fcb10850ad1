# Installation: the command and its manual page, nothing else (the static
# executable needs nothing beside it; the dynamically linked one, the system's
# C library and libcrypt). The Debian package is made from debian/ with
# dpkg-buildpackage.
include(GNUInstallDirs)

set(mode_755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# CMake makes missing directories with mkdir, whose mode the umask narrows
# (drwx------ under 077). Make them first and give those made here the usual
# mode, so that an install is the same whatever the umask; directories that
# already exist are left as they are.
install(CODE "set(tarnwick_install_dirs [[${CMAKE_INSTALL_BINDIR};${CMAKE_INSTALL_MANDIR}/man1]])")
install(CODE [[
    foreach(dir IN LISTS tarnwick_install_dirs)
        if(NOT IS_ABSOLUTE "${dir}")
            set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
        endif()
        set(dir "$ENV{DESTDIR}${dir}")
        set(missing "")
        while(NOT EXISTS "${dir}")
            list(PREPEND missing "${dir}")
            get_filename_component(dir "${dir}" DIRECTORY)
        endwhile()
        foreach(made IN LISTS missing)
            file(MAKE_DIRECTORY "${made}")
            file(CHMOD "${made}" PERMISSIONS
                OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        endforeach()
    endforeach()
]])

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PERMISSIONS ${mode_755})
install(FILES ${PROJECT_SOURCE_DIR}/man/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
