# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE): the packages take the version the
# programs were built with, written at build time beside the build.
if(NOT EXISTS "${CPACK_TABLEBOT_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_TABLEBOT_VERSION_FILE} is missing: build tablebot first")
endif()
file(STRINGS "${CPACK_TABLEBOT_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
# Each package's description starts with its own synopsis line (CPACK_DEBIAN_<C>_DESCRIPTION):
# CPackDeb puts the summary before it unless the summary is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
