# The Debian package: `cmake --build --preset release --target package` writes
# brevakt_<version>_<architecture>.deb into the build directory.
#
# Code and data are kept apart. Everything the package installs is owned by root and writable by
# root only: the factory copy of the program with its message files, the supervisor, the session
# script and the tools, in /usr/lib/brevakt (the tools also on the path). The program's working
# directory /var/lib/brevakt belongs to the group brevakt (mode 2775, set by postinst): it holds
# the operator's data and, under versions/, what the self-update installed, which only members of
# the group run. Tests, benchmarks and fuzzers are not installed.

set(BREVAKT_INSTALL_DIR usr/lib/brevakt)
set(brevakt_tools brevakt-gun brevakt-demo brevakt-detect brevakt-announce brevakt-release
  brevakt-screens brevakt-synth)

install(TARGETS brevakt brevakt-supervise ${brevakt_tools} RUNTIME DESTINATION ${BREVAKT_INSTALL_DIR})
install(FILES ${BREVAKT_RESOURCES} DESTINATION ${BREVAKT_INSTALL_DIR})
install(PROGRAMS packaging/brevakt-session DESTINATION ${BREVAKT_INSTALL_DIR})
install(FILES packaging/brevakt.service DESTINATION usr/lib/systemd/user)
# The memory for /tmp/brevakt, mounted at every boot: wanted by local-fs.target through a link the
# package ships, so that no administrator's choice is needed or kept.
install(FILES packaging/tmp-brevakt.mount DESTINATION usr/lib/systemd/system)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/wants)
file(CREATE_LINK ../tmp-brevakt.mount ${CMAKE_BINARY_DIR}/packaging/wants/tmp-brevakt.mount SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/wants/tmp-brevakt.mount
  DESTINATION usr/lib/systemd/system/local-fs.target.wants)
# Linked into /etc/xdg/autostart by postinst and unlinked by postrm: a conffile there would outlive
# the package's removal.
install(FILES packaging/brevakt.desktop DESTINATION ${BREVAKT_INSTALL_DIR})
install(DIRECTORY DESTINATION var/lib/brevakt)
install(FILES packaging/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME brevakt)

# Links within /usr are relative, as Debian wants them.
set(link_dir ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${link_dir})
foreach(tool ${brevakt_tools})
  file(CREATE_LINK ../lib/brevakt/${tool} ${link_dir}/${tool} SYMBOLIC)
  install(FILES ${link_dir}/${tool} DESTINATION usr/bin)
endforeach()

# A short manual page for each tool on the path, pointing at its --help.
set(summary_brevakt-gun "send gun-link messages to a target and print its replies")
set(summary_brevakt-demo "shoot at a target every few seconds, drawing each hit into a synthetic face")
set(summary_brevakt-detect "run the target's centre detection and hit search on image files")
set(summary_brevakt-announce "point targets at an MQTT broker with the discovery datagram")
set(summary_brevakt-release "make an update package for targets from a build")
set(summary_brevakt-screens "render the operator window's panels and dialogs to PNG files")
set(summary_brevakt-synth "draw a synthetic target face with hits and its ground truth")
set(man_dir ${CMAKE_BINARY_DIR}/packaging/man)
set(man_pages)
foreach(tool ${brevakt_tools})
  set(TOOL ${tool})
  string(TOUPPER ${tool} TOOL_UPPER)
  set(SUMMARY "${summary_${tool}}")
  configure_file(packaging/tool.1.in ${man_dir}/${tool}.1 @ONLY)
  add_custom_command(OUTPUT ${man_dir}/${tool}.1.gz
    COMMAND gzip -9nc ${man_dir}/${tool}.1 > ${man_dir}/${tool}.1.gz
    DEPENDS ${man_dir}/${tool}.1)
  list(APPEND man_pages ${man_dir}/${tool}.1.gz)
endforeach()
install(FILES ${man_pages} DESTINATION usr/share/man/man1)

# Documentation as Debian lays it out; the changelog compressed without a time stamp so that
# builds are reproducible.
set(doc_dir ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(packaging/changelog ${doc_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${doc_dir}/changelog.gz
  COMMAND gzip -9nc ${doc_dir}/changelog > ${doc_dir}/changelog.gz
  DEPENDS ${doc_dir}/changelog)
add_custom_target(brevakt_package_docs ALL DEPENDS ${doc_dir}/changelog.gz ${man_pages})

# Everything the package holds. Target "package" builds all first; a tree configured with
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY (the release preset) can build just this and run cpack.
add_custom_target(brevakt_package_contents)
add_dependencies(brevakt_package_contents brevakt brevakt-supervise ${brevakt_tools}
  brevakt_package_docs)
# The range PC's package is built beside it (src/range).
add_dependencies(brevakt_package_contents brevakt-range-package)
install(FILES packaging/copyright ${doc_dir}/changelog.gz DESTINATION usr/share/doc/brevakt)

# The package's architecture in Debian's terms, for the file name; cross builds name the target's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(BREVAKT_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(BREVAKT_DEB_ARCH amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE BREVAKT_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(BREVAKT_DEB_FILE ${CMAKE_BINARY_DIR}/brevakt_${BREVAKT_VERSION}_${BREVAKT_DEB_ARCH}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevakt)
set(CPACK_PACKAGE_VERSION ${BREVAKT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "electronic shooting target: scoring, gun link and operator window")
# The summary above is the first line; CPack indents these paragraphs as Debian wants them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The software of an electronic shooting target board: it finds each new
hit in camera frames, scores it with rifle or pistol rings and tenths,
answers the shooter's gun over UDP, publishes score reports to an MQTT
broker, shows the records to the range operator and updates itself over
HTTP.

Installed in /usr/lib/brevakt; it runs in /var/lib/brevakt, which keeps
the operator's data and the versions its signed self-update installed, with
a user service that starts it in the graphical session after login. Only
members of the group brevakt run it.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "brevakt developers <dev@brevakt.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BREVAKT_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME brevakt_${BREVAKT_VERSION}_${BREVAKT_DEB_ARCH}.deb)
# Libraries from the binaries; the Chinese interface needs a CJK font of the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
