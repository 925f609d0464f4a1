# Writes a program's manual page and the package's changelog after the program is linked
# (cmake -P, from a POST_BUILD step), so that both carry the version the program was
# built with:
#   OUTPUT_DIR/NAME.8.gz       the manual page: the text of `PROGRAM --help`, set in roff
#   OUTPUT_DIR/changelog.gz    CHANGELOG with an entry for this build on top
# In: PROGRAM, NAME, SUMMARY, OUTPUT_DIR, CHANGELOG, MAINTAINER, SOURCE_DIR.

execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE version_line
                RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT version_line MATCHES "^tablebot (.+)$")
  message(FATAL_ERROR "${PROGRAM} --version printed: ${version_line}")
endif()
set(version "${CMAKE_MATCH_1}")
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()

# The date of the commit built (a rebuild of the same tree makes the same files).
set(date_rfc "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  set(ENV{TZ} "UTC0")
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" log -1 --date=format-local:%F
                          "--format=%cD|%cd" OUTPUT_VARIABLE dates ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(dates MATCHES "^(.+)\\|(.+)$")
    set(date_rfc "${CMAKE_MATCH_1}")
    set(date_day "${CMAKE_MATCH_2}")
  endif()
endif()
if(date_rfc STREQUAL "")
  string(TIMESTAMP date_rfc "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP date_day "%Y-%m-%d" UTC)
endif()

# Text that roff shows as written: backslashes, minus signs, and a leading dot or quote.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# `--help` is the synopsis (the "usage:" lines) and then the options and words.
string(REGEX MATCH "^usage: [^\n]*\n(       [^\n]*\n)*" synopsis "${help}")
string(LENGTH "${synopsis}" synopsis_length)
string(SUBSTRING "${help}" ${synopsis_length} -1 options)
string(REGEX REPLACE "(^|\n)usage: " "\\1" synopsis "${synopsis}")
string(REGEX REPLACE "(^|\n)       " "\\1" synopsis "${synopsis}")
roff_escape(synopsis "${synopsis}")
roff_escape(options "${options}")
roff_escape(summary "${SUMMARY}")
string(TOUPPER "${NAME}" title)
roff_escape(title "${title}")
roff_escape(name "${NAME}")
roff_escape(roff_version "${version}")

set(page ".TH ${title} 8 \"${date_day}\" \"tablebot ${roff_version}\" \"System Administration\"
.SH NAME
${name} \\- ${summary}
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
tablebot follows one live baccarat table over a WebSocket feed, announces its games in one
Telegram group, takes the bets the members type, books them in MariaDB and pays the
winners. \\fBtablebot\\fR is headless; \\fBtablebot\\-window\\fR, from the package of that
name, takes the same arguments and opens the operator window when there is a display.
The text below is the program's own \\fB\\-\\-help\\fR.
.SH OPTIONS
.nf
.ft CR
${options}.ft R
.fi
.SH FILES
.TP
.I /etc/tablebot/tablebot.toml
the settings of the service \\fBtablebot.service\\fR; \\fI/etc/tablebot/GROUP.toml\\fR those of
an instance \\fBtablebot@GROUP.service\\fR
.TP
.I /var/lib/tablebot
the state directory (result pictures, the certificate bundle)
.SH SEE ALSO
The deployment guide, \\fI/usr/share/doc/tablebot/deploy.md\\fR, and
\\fI/usr/share/doc/tablebot/README.md\\fR.
")

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
find_program(GZIP_PROGRAM gzip REQUIRED)
function(write_gzip path text)
  file(WRITE "${path}.tmp" "${text}")
  execute_process(COMMAND "${GZIP_PROGRAM}" -9 -n -f "${path}.tmp" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${path}.tmp failed")
  endif()
  file(RENAME "${path}.tmp.gz" "${path}")
endfunction()
write_gzip("${OUTPUT_DIR}/${NAME}.8.gz" "${page}")

if(CHANGELOG)
  file(READ "${CHANGELOG}" history)
  # The released versions are in CHANGELOG; a build between them gets its own entry.
  if(NOT history MATCHES "^tablebot \\(${version}\\)")
    set(history "tablebot (${version}) unstable; urgency=medium

  * Build of the commit named in the version; git log lists the changes.

 -- ${MAINTAINER}  ${date_rfc}

${history}")
  endif()
  write_gzip("${OUTPUT_DIR}/changelog.gz" "${history}")
endif()
