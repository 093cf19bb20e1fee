# Installation: libraries, headers, pkg-config file, CMake package, the four
# programs and the man pages, under CMAKE_INSTALL_PREFIX (and DESTDIR).
#
#   cmake --install build --prefix /usr/local     # DESTDIR=... to stage
#   cmake --build build --target uninstall        # removes what was installed
#
# Layout below the prefix (GNU directories; libdir may be lib/<multiarch>):
#   bin/{keshprobe,keshimport,handleprobe,classicprobe,keshtool}
#   <libdir>/libkesh.so.<version>, libkesh.so.<major>, libkesh.so, libkesh.a
#   <libdir>/pkgconfig/kesh.pc
#   <libdir>/cmake/kesh/{keshConfig,keshConfigVersion,keshTargets*}.cmake
#   include/kesh/*.h
#   share/man/man1/*.1, share/man/man3/*.3
#   share/doc/kesh/{README,format,promises,...}.md
#   <python site directory>/kesh/{__init__.py,_kesh<EXT_SUFFIX>} (component python)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESH_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesh)

# ---- libraries and headers ----------------------------------------------
# In the build tree both libraries carry absolute source include paths (the
# tests reach lib/ through kesh_internal, never exported); an exported target may only name
# installed paths, so each is split into its build and install form. A
# consumer of the installed package sees include/ alone.
set_target_properties(kesh PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
  EXPORT_NAME kesh)
set_target_properties(kesh_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
  EXPORT_NAME kesh_static)

install(TARGETS kesh kesh_static EXPORT keshTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The unversioned link name belongs to development files, installed with
# them; the runtime needs only libkesh.so.<major>.
install(TARGETS kesh
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kesh
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# ---- programs ------------------------------------------------------------
# The programs are written alongside; each is installed once its target
# exists. They find libkesh through a run path relative to their own
# directory, so an installed tree still runs after it is moved; a system
# library directory needs none.
file(RELATIVE_PATH KESH_BIN_TO_LIB
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR}
  KESH_LIBDIR_IS_SYSTEM)
foreach(program keshprobe keshimport handleprobe classicprobe)
  if(TARGET ${program})
    if(KESH_LIBDIR_IS_SYSTEM EQUAL -1)
      set_target_properties(${program} PROPERTIES
        INSTALL_RPATH "$ORIGIN/${KESH_BIN_TO_LIB}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# keshtool reaches internal entry points, so it carries the static library
# in itself and needs no run path.
if(TARGET keshtool)
  install(TARGETS keshtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- Python module ---------------------------------------------------------
# The package goes to the site directory that the module's interpreter
# reads for the prefix given at install time (python/site_dir.py: Debian's
# lib/python3/dist-packages for /usr, lib/python3.X/dist-packages for
# /usr/local, lib/python3.X/site-packages elsewhere), or below the prefix at
# KESH_PYTHON_SITEDIR when that is set. The extension finds the library
# through a run path from its own directory; every site directory above is
# three levels below the prefix, so the configured prefix's gives it.
if(TARGET kesh_python)
  set(KESH_PYTHON_SITEDIR "" CACHE STRING
      "Install directory of the Python package below the prefix (empty: the interpreter's site directory)")
  set(KESH_PYTHON_SITE_SCRIPT ${PROJECT_SOURCE_DIR}/python/site_dir.py)
  if(KESH_PYTHON_SITEDIR)
    set(kesh_site "${KESH_PYTHON_SITEDIR}")
  else()
    execute_process(COMMAND "${KESH_PYTHON}" ${KESH_PYTHON_SITE_SCRIPT} ${CMAKE_INSTALL_PREFIX}
                    OUTPUT_VARIABLE kesh_site OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(KESH_LIBDIR_IS_SYSTEM EQUAL -1)
    file(RELATIVE_PATH kesh_site_to_lib /prefix/${kesh_site}/kesh /prefix/${CMAKE_INSTALL_LIBDIR})
    string(REGEX REPLACE "/$" "" kesh_site_to_lib "${kesh_site_to_lib}")
    set_target_properties(kesh_python PROPERTIES INSTALL_RPATH "$ORIGIN/${kesh_site_to_lib}")
  endif()
  if(KESH_PYTHON_SITEDIR)
    install(CODE "set(KESH_PY_SITE [[${KESH_PYTHON_SITEDIR}]])" COMPONENT python)
  else()
    install(CODE "
      execute_process(COMMAND [[${KESH_PYTHON}]] [[${KESH_PYTHON_SITE_SCRIPT}]] \${CMAKE_INSTALL_PREFIX}
                      OUTPUT_VARIABLE KESH_PY_SITE OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE kesh_rc)
      if(kesh_rc OR NOT KESH_PY_SITE)
        message(FATAL_ERROR \"site_dir.py gave no directory for \${CMAKE_INSTALL_PREFIX}\")
      endif()
    " COMPONENT python)
  endif()
  install(TARGETS kesh_python LIBRARY DESTINATION "\${KESH_PY_SITE}/kesh" COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/python/kesh/__init__.py
          DESTINATION "\${KESH_PY_SITE}/kesh" COMPONENT python)
endif()

# ---- man pages -----------------------------------------------------------
file(GLOB KESH_MAN1 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
file(GLOB KESH_MAN3 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.3)
install(FILES ${KESH_MAN1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESH_MAN3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# Every native call gets a one-line page that sources kesh(3), so that
# "man kesh_open" works. The compatibility calls get none: their names are
# the system's own and their pages are not ours to shadow.
set(KESH_MAN3_ALIASES
  kesh_open kesh_close kesh_store kesh_fetch kesh_delete kesh_firstkey
  kesh_nextkey kesh_reorganize kesh_reorganize_with kesh_copy kesh_setopt kesh_strerror kesh_errno
  kesh_version)
set(KESH_ALIAS_DIR ${CMAKE_BINARY_DIR}/man3-aliases)
foreach(alias ${KESH_MAN3_ALIASES})
  file(CONFIGURE OUTPUT ${KESH_ALIAS_DIR}/${alias}.3
       CONTENT ".so man3/kesh.3\n")
  install(FILES ${KESH_ALIAS_DIR}/${alias}.3
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()

# The README and the documents (formats, promises, programs) go to the
# package's doc directory, for those who read them without the sources.
file(GLOB KESH_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KESH_DOCS}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- pkg-config ----------------------------------------------------------
# Written at install time, so that the prefix it names is the one installed
# into (cmake --install --prefix may differ from the configured one). DESTDIR
# is not part of it: a staged tree is read with PKG_CONFIG_SYSROOT_DIR.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KESH_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  elseif(kind STREQUAL "LIBDIR")
    set(KESH_PC_${kind} "\${exec_prefix}/${CMAKE_INSTALL_${kind}}")
  else()
    set(KESH_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(KESH_PC_FILE ${CMAKE_BINARY_DIR}/kesh.pc)
install(CODE "
  set(KESH_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESH_PC_LIBDIR [[${KESH_PC_LIBDIR}]])
  set(KESH_PC_INCLUDEDIR [[${KESH_PC_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/kesh.pc.in]]
                 [[${KESH_PC_FILE}]] @ONLY)
")
install(FILES ${KESH_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- CMake package -------------------------------------------------------
# find_package(kesh) gives kesh::kesh (shared) and kesh::kesh_static. The
# files locate the prefix from their own place, so a moved tree still works.
install(EXPORT keshTargets
  NAMESPACE kesh::
  DESTINATION ${KESH_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/keshConfig.cmake.in
  ${CMAKE_BINARY_DIR}/keshConfig.cmake
  INSTALL_DESTINATION ${KESH_CMAKE_PACKAGE_DIR})
# The major version is the soname's: within it, the interface only grows.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/keshConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/keshConfig.cmake
  ${CMAKE_BINARY_DIR}/keshConfigVersion.cmake
  DESTINATION ${KESH_CMAKE_PACKAGE_DIR})

# ---- uninstall -------------------------------------------------------------
# Removes every file that the last install from this build tree recorded in
# install_manifest.txt (DESTDIR included, as recorded).
configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in
  ${CMAKE_BINARY_DIR}/kesh_uninstall.cmake @ONLY)
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/kesh_uninstall.cmake
    COMMENT "Removing the files of the last install")
endif()
