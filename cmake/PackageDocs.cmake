# The packages' manual pages and changelogs: written after each program is linked (the page
# is the program's own --help, the changelog's top entry its version), by
# packaging/package_docs.cmake into TABLEBOT_PACKAGE_DOCS_DIR/<program>/.
#
# The maintainer named in them and in the packages: DEBFULLNAME and DEBEMAIL, as for
# Debian's own tools, else the author of the commit built.
set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
if("$ENV{DEBEMAIL}" STREQUAL "")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 "--format=%an <%ae>"
                  OUTPUT_VARIABLE maintainer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT maintainer MATCHES "^[^<]+ <[^@>]+@[^>]+>$")
  set(maintainer "tablebot maintainers <root@localhost>")
  message(WARNING "No maintainer for the packages: set DEBFULLNAME and DEBEMAIL, or "
                  "TABLEBOT_PACKAGE_MAINTAINER")
endif()
set(TABLEBOT_PACKAGE_MAINTAINER "${maintainer}" CACHE STRING
    "Maintainer of the .deb packages, \"Name <address>\"")
set(TABLEBOT_PACKAGE_DOCS_DIR ${TABLEBOT_GENERATED_DIR}/packaging)

# Called where `program` is made (add_custom_command TARGET needs that directory).
function(tablebot_package_docs program)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
            -DSUMMARY=${PROJECT_DESCRIPTION} -DOUTPUT_DIR=${TABLEBOT_PACKAGE_DOCS_DIR}/${program}
            -DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/debian/changelog
            -DMAINTAINER=${TABLEBOT_PACKAGE_MAINTAINER} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/packaging/package_docs.cmake
    VERBATIM)
endfunction()
