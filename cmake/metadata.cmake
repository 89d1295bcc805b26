# The version and the other facts of packaging/metadata (KEY="value" lines), as
# CMake variables HITHERE_VERSION, HITHERE_MAINTAINER, HITHERE_LICENSE.
set(HITHERE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HITHERE_PACKAGING_DIR}/metadata)
file(STRINGS ${HITHERE_PACKAGING_DIR}/metadata HITHERE_METADATA REGEX "^HITHERE_[A-Z]+=")
foreach(line ${HITHERE_METADATA})
  string(REGEX REPLACE "^(HITHERE_[A-Z]+)=(.*)$" "\\1" key "${line}")
  string(REGEX REPLACE "^(HITHERE_[A-Z]+)=\"(.*)\"$" "\\2" value "${line}")
  set(${key} "${value}")
endforeach()
