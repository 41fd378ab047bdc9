# Install rules and the Debian packages.
#
# Two components: "client" (qel, qel-admin, the desktop entry, icons,
# AppStream data, manual pages) and "relay" (the relay in sbin, its systemd
# unit, its /etc/default file, relay(8)). "cpack -G DEB" in the build folder
# makes one package of each, qel and qel-relay.
#
# The files under /etc and the unit follow the prefix: an install to /usr
# (which the packages use) puts them in /etc/default and /lib/systemd/system
# as Debian 12 expects; any other prefix keeps them under it
# (PREFIX/etc/default, PREFIX/lib/systemd/system), so a trial install never
# writes outside its folder. The choice is made when the install runs, so
# "cmake --install build --prefix DIR" works on any build.
include(GNUInstallDirs)

set(QEL_VERSION_TEXT "3.0~alpha")
set(QEL_PACKAGE_MAINTAINER "The QEL developers <qel@example.org>" CACHE STRING
    "Maintainer of the Debian packages: a name and a mail address")
set(qel_packaging ${PROJECT_SOURCE_DIR}/packaging)

# --- the programs
install(TARGETS qel qel-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS relay RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT relay)

# --- desktop integration
install(FILES ${qel_packaging}/org.qel.Qel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${qel_packaging}/org.qel.Qel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
install(FILES ${qel_packaging}/icons/org.qel.Qel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
# The PNG sizes are made from the SVG at build time (Debian's librsvg2-bin);
# without it only the scalable icon is installed, which desktops also take.
find_program(QEL_RSVG_CONVERT rsvg-convert)
if(QEL_RSVG_CONVERT)
  set(qel_icon_pngs)
  foreach(size 16 24 32 48 64 128 256)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/org.qel.Qel.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${QEL_RSVG_CONVERT} -w ${size} -h ${size} ${qel_packaging}/icons/org.qel.Qel.svg
              -o ${png}
      DEPENDS ${qel_packaging}/icons/org.qel.Qel.svg
      VERBATIM)
    list(APPEND qel_icon_pngs ${png})
    install(FILES ${png}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT client)
  endforeach()
  add_custom_target(qel_icons ALL DEPENDS ${qel_icon_pngs})
else()
  message(STATUS "rsvg-convert not found (librsvg2-bin): only the scalable icon is installed")
endif()

# --- manual pages, compressed as Debian wants them
set(qel_man_out ${PROJECT_BINARY_DIR}/man)
set(qel_man_gz)
foreach(page qel.1 qel-admin.1 relay.8)
  add_custom_command(
    OUTPUT ${qel_man_out}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qel_man_out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${qel_man_out}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND qel_man_gz ${qel_man_out}/${page}.gz)
endforeach()
add_custom_target(qel_man ALL DEPENDS ${qel_man_gz})
install(FILES ${qel_man_out}/qel.1.gz ${qel_man_out}/qel-admin.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${qel_man_out}/relay.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT relay)

# --- Debian's documentation files, one folder per package
configure_file(${qel_packaging}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(qel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(pair "client;qel" "relay;qel-relay")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${qel_packaging}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- the relay service: unit and environment file
# The unit names the relay where this install puts it.
install(CODE "set(qel_packaging \"${qel_packaging}\")
set(qel_build \"${PROJECT_BINARY_DIR}\")
set(qel_sbin \"${CMAKE_INSTALL_SBINDIR}\")" COMPONENT relay)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(etc "/etc")
    set(units "/lib/systemd/system")
  else()
    set(etc "${CMAKE_INSTALL_PREFIX}/etc")
    set(units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  file(READ "${qel_packaging}/qel-relay.service" unit)
  string(REPLACE "ExecStart=/usr/sbin/relay" "ExecStart=${CMAKE_INSTALL_PREFIX}/${qel_sbin}/relay"
         unit "${unit}")
  file(WRITE "${qel_build}/packaging/qel-relay.service" "${unit}")
  file(INSTALL DESTINATION "${units}" TYPE FILE FILES "${qel_build}/packaging/qel-relay.service")
  file(INSTALL DESTINATION "${etc}/default" TYPE FILE
       FILES "${qel_packaging}/qel-relay.default" RENAME qel-relay)
]] COMPONENT relay)

# --- CPack: the Debian packages
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "The QEL developers")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${QEL_VERSION_TEXT}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY QEL)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Everything, /etc included, goes into the package's own tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${QEL_VERSION_TEXT}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION database)
# init copies the report fonts from these packages.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-liberation2, fonts-dejavu-core")
# The first line is the summary; CPack indents the rest.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "desktop client and shell tool for QEL's shared records
QEL keeps a small organisation's shared records (contacts, orders, users,
messages) in configurable forms called sheets, and keeps every member's
copy up to date, also while people work offline.

This package holds the desktop client qel and the shell tool qel-admin,
which makes, checks, backs up, exports, changes and synchronises an
installation without a display.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME qel-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${qel_packaging}/deb/qel-relay/postinst
    ${qel_packaging}/deb/qel-relay/prerm
    ${qel_packaging}/deb/qel-relay/postrm
    ${qel_packaging}/deb/qel-relay/conffiles)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
    "relay server that carries changes between QEL clients
QEL keeps a small organisation's shared records and keeps every member's
copy up to date. The relay stores the changes clients post and hands each
user those addressed to him.

This package runs the relay as the systemd service qel-relay under its own
system user, with its store in /var/lib/qel-relay and its port and limits
in /etc/default/qel-relay.")

include(CPack)
