# Install rules: the library with its SONAME links, the public headers, the zorvan-shm tool,
# the CMake package ZorvanIPC (target Zorvan::zorvan_ipc), the pkg-config file zorvan_ipc.pc
# and the documentation.
# Every destination is relative to the prefix, so `cmake --install BUILD --prefix DIR` works
# for any DIR.
include(CMakePackageConfigHelpers)

set(ZORVAN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZorvanIPC)

install(TARGETS zorvan_ipc
    EXPORT ZorvanIPCTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime
        NAMELINK_COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zorvan
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development
    FILES_MATCHING PATTERN "*.h")

if(TARGET zorvan-shm)
    install(TARGETS zorvan-shm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    install(FILES ${ZORVAN_SHM_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
    # Where bash-completion looks for a command's script: named after the command.
    install(FILES ${ZORVAN_SHM_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zorvan-shm COMPONENT runtime)
endif()

# The documentation: the README and docs/ beside it, as in the source tree, so that the
# README's links to docs/ hold there too (share/doc/ZorvanIPC by default). The tool's help and
# man page point at docs/cli.md.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    COMPONENT runtime
    FILES_MATCHING PATTERN "*.md")

install(EXPORT ZorvanIPCTargets
    NAMESPACE Zorvan::
    FILE ZorvanIPCTargets.cmake
    DESTINATION ${ZORVAN_INSTALL_CMAKEDIR}
    COMPONENT development)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/ZorvanIPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ZorvanIPCConfig.cmake
    INSTALL_DESTINATION ${ZORVAN_INSTALL_CMAKEDIR})
# The library's major version is its SONAME: a different one is a different ABI.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/ZorvanIPCConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
        ${PROJECT_BINARY_DIR}/ZorvanIPCConfig.cmake
        ${PROJECT_BINARY_DIR}/ZorvanIPCConfigVersion.cmake
    DESTINATION ${ZORVAN_INSTALL_CMAKEDIR}
    COMPONENT development)

# The .pc file finds the prefix from its own place (${pcfiledir}), so it stays right wherever
# the tree is installed or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ZORVAN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ZORVAN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(ZORVAN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH ZORVAN_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" ZORVAN_PC_UP "${ZORVAN_PC_UP}")
    set(ZORVAN_PC_PREFIX "\${pcfiledir}/${ZORVAN_PC_UP}")
    set(ZORVAN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(ZORVAN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zorvan_ipc.pc.in ${PROJECT_BINARY_DIR}/zorvan_ipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorvan_ipc.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
