# cmake --install: the programs in bin/ (lumaris-swap where it is built), ONNX
# Runtime beside them in lib/lumaris (found through the programs' run path, so
# the clone they were built from may go), an empty models folder in share/lumaris/models, where the
# installed service looks when no models folder is beside it, the README, and on
# Linux a systemd --user unit, lumaris.service, in share/systemd/user.
include(GNUInstallDirs)

set(lumaris_installed_libraries "${CMAKE_INSTALL_LIBDIR}/lumaris")
set_target_properties(lumaris-server lumaris-fetch-models PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${lumaris_installed_libraries}")
install(TARGETS lumaris-server lumaris-fetch-models RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET lumaris-swap)
  set_target_properties(lumaris-swap PROPERTIES INSTALL_RPATH "$ORIGIN/../${lumaris_installed_libraries}")
  install(TARGETS lumaris-swap RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
install(DIRECTORY "${ONNXRUNTIME_LIBRARY_DIR}/" DESTINATION "${lumaris_installed_libraries}"
  FILES_MATCHING PATTERN "libonnxruntime*.so*")
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_DATADIR}/lumaris/models")
install(FILES README.md LICENSE THIRD_PARTY.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

if(NOT WIN32)
  # The unit names the installed program by its full path, as systemd wants it:
  # written at install time, for the prefix that cmake --install --prefix gives.
  install(CODE "
    set(LUMARIS_INSTALLED_SERVER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumaris-server\")
    set(LUMARIS_INSTALLED_DOCS \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/lumaris.service.in\" \"${PROJECT_BINARY_DIR}/lumaris.service\" @ONLY)
  ")
  install(FILES "${PROJECT_BINARY_DIR}/lumaris.service" DESTINATION "${CMAKE_INSTALL_DATADIR}/systemd/user")
endif()
