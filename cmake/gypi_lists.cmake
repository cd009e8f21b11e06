# The lists of sources.gypi (the add-on's sources and shared flags), for the CMake trees: the
# file binding.gyp includes is the only place where they are written.
set(QUON_GYPI ${CMAKE_CURRENT_LIST_DIR}/../sources.gypi)
file(READ ${QUON_GYPI} quon_gypi_text)
# A change of the file configures the trees again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUON_GYPI})

# quon_gypi_list(VARIABLE NAME [PREFIX dir]): the strings of list NAME, each with PREFIX/ before it.
function(quon_gypi_list variable name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX" "")
  string(REGEX MATCH "\"${name}\": *\\[[^]]*\\]" found "${quon_gypi_text}")
  if(NOT found)
    message(FATAL_ERROR "${QUON_GYPI} has no list \"${name}\"")
  endif()
  string(REGEX MATCHALL "\"[^\"]*\"" items "${found}")
  list(REMOVE_AT items 0)
  list(TRANSFORM items REPLACE "\"" "")
  if(arg_PREFIX)
    list(TRANSFORM items PREPEND ${arg_PREFIX}/)
  endif()
  set(${variable} ${items} PARENT_SCOPE)
endfunction()
