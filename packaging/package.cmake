# The Debian package of the suite (CPack's DEB generator, `make package`):
# both programs, their manual pages, the configuration and its logrotate
# entry as conffiles, the systemd unit, and the relations of a system log
# daemon.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jotter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "jotter developers <jotter@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system log daemon jotterd and mail control client pvctl")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "jotterd receives BSD syslog datagrams on a local socket and on the UDP
syslog port and routes them by selectors to log files, terminals, the
console and other hosts. Its unit takes the messages that systemd-journald
forwards; the configuration writes the files that Debian's tools read
(/var/log/syslog, auth.log, kern.log, mail.log, user.log, cron.log), which
logrotate keeps for four weeks.
.
pvctl sends one command to the control socket of a mail server and
copies the reply to standard output.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The syslog port comes from /etc/services, which a minimal system lacks.
# jotterd loads libssl.so.3 only once a TLS line is read, so the shared
# libraries' scan does not see it: it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "netbase, libssl3")
# logrotate keeps the log files: the unit turns the daemon's own size
# rotation off.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# One system logger at a time: they all want the journal's forwarding
# socket, the syslog service name and the syslog port. Debian's rule for
# such mutually exclusive providers of a virtual package is to provide,
# conflict with and replace it; jotterd reads no kernel log, so it does
# not provide linux-kernel-log-daemon.
set(CPACK_DEBIAN_PACKAGE_PROVIDES system-log-daemon)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS system-log-daemon)
set(CPACK_DEBIAN_PACKAGE_REPLACES system-log-daemon)
set(CPACK_SET_DESTDIR ON)
# The configuration and the logrotate entry are the operator's: an upgrade
# keeps their changes.
# The maintainer scripts enable the unit through deb-systemd-helper, as
# Debian's own packages do, and start it where systemd runs.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)

if(JOTTER_DEB)
  include(GNUInstallDirs)
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
  add_custom_target(changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME jotter)
endif()

include(CPack)
