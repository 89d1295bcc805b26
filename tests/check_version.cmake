# The binary carries the version of packaging/metadata: as the text
# "hithere <version>" (what `strings` shows) and as an ELF note of owner
# "hithere" (what `readelf -n` shows). Run with -DBIN=<binary> -DVERSION=<version>.
file(STRINGS ${BIN} found REGEX "^hithere [0-9][0-9A-Za-z.+~-]*$")
list(REMOVE_DUPLICATES found)
if(NOT found STREQUAL "hithere ${VERSION}")
  message(FATAL_ERROR "${BIN} carries \"${found}\", not \"hithere ${VERSION}\"")
endif()
execute_process(COMMAND readelf --notes --wide ${BIN} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
string(REGEX MATCH "Displaying notes found in: \\.note\\.hithere\\.version\n[^\n]*\n  hithere +0x[0-9a-f]+[^\n]*\n[^\n]*" note "${notes}")
if(NOT rc EQUAL 0 OR note STREQUAL "")
  message(FATAL_ERROR "${BIN} has no note of owner hithere:\n${notes}")
endif()
# The description's bytes, as readelf prints them in hexadecimal.
string(HEX "hithere ${VERSION}" hex)
string(REGEX REPLACE "(..)" "\\1 " hex "${hex}")
string(REGEX REPLACE " $" "" hex "${hex}")
string(REPLACE " " "" noteHex "${note}")
string(REPLACE " " "" wantHex "${hex}")
if(NOT noteHex MATCHES "${wantHex}")
  message(FATAL_ERROR "the hithere note does not hold \"hithere ${VERSION}\":\n${note}")
endif()
