# What `cmake --install` (and `make install`) puts under the prefix: the
# engine with its version, the side libraries beside it, the headers a host
# process builds a session with, the two programs, and the package files for
# CMake and pkg-config.
include(CMakePackageConfigHelpers)

# The headers a host process includes to run a session on a connection it
# made (FqnRestore, CZbNetwork::fromSocket, initialize, receiveRestoreMsgs,
# finalize), with every header of the engine they include in turn; no more.
# Listed once with `g++ -MM` on those two; the installed-package test builds
# a host against the installed copy alone, so a header missing here fails it.
set(FSR_PUBLIC_HEADERS
    common/FsrMessageCodes.h
    common/FsrRecords.h
    common/KJFileHeader.h
    common/Locks.h
    common/TimeTypes.h
    common/YbError.h
    common/YbString.h
    platform/messaging/CZbNetwork.h
    platform/messaging/MessageCodec.h
    platform/records/PerfCounter.h
    session/FqnRestore.h
    stream/FileExtentTypes.h
    stream/HardLinkPaths.h)
set(FSR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fsrestore)
foreach(header ${FSR_PUBLIC_HEADERS})
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${FSR_INSTALL_INCLUDEDIR}/${subdir} COMPONENT devel)
endforeach()

install(TARGETS fsrestore EXPORT fsrestoreTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
        INCLUDES DESTINATION ${FSR_INSTALL_INCLUDEDIR})
# The engine loads these by path from its own directory: they go beside it,
# under the names it looks for (no version in their names).
install(TARGETS ZBMMclientAPI ZBVSAgentless ZBSearchIndex LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
# The programs run from the prefix as they are, with no search path set.
set_target_properties(fsrestore_cli fsarchive PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(ZBMMclientAPI ZBVSAgentless ZBSearchIndex PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS fsrestore_cli fsarchive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(EXPORT fsrestoreTargets NAMESPACE fsrestore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fsrestore
        COMPONENT devel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fsrestoreConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fsrestoreConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fsrestore)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fsrestoreConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fsrestoreConfig.cmake ${PROJECT_BINARY_DIR}/fsrestoreConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fsrestore COMPONENT devel)

file(RELATIVE_PATH FSR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" FSR_PC_TO_PREFIX "${FSR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/fsrestore.pc.in ${PROJECT_BINARY_DIR}/fsrestore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fsrestore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

if(FSR_TESTS)
  # Installs this build into a temporary prefix, builds a host program
  # against what was installed alone and restores a job with it. A host
  # of a sanitized engine is built with the same sanitizers.
  set(FSR_HOST_FLAGS)
  if(FSR_SANITIZE)
    set(FSR_HOST_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
  elseif(FSR_TSAN)
    set(FSR_HOST_FLAGS "-fsanitize=thread")
  endif()
  add_test(NAME InstalledPackage
           COMMAND ${PROJECT_SOURCE_DIR}/tests/install/run_install_test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/tests/install/host ${CMAKE_CXX_COMPILER} "${FSR_HOST_FLAGS}")
  set_tests_properties(InstalledPackage PROPERTIES TIMEOUT 300)
endif()
