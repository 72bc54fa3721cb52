# Writes the C++ header OUTPUT holding the help text of velmar.m (INPUT) as
# the string kVelmarHelp, for the oct-file's own help: Octave reads an
# oct-file's help from the file itself, not from an .m file beside it, so
# velmar.m stays the one source of the text (and of the %! tests).
#
# The text is taken as Octave takes a function file's help: the comment
# lines at the top, up to the first line that is not one, each without its
# leading comment characters ("## text" gives " text").
foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_help.cmake: ${var} is not set")
  endif()
endforeach()

file(READ ${INPUT} source)
set(help "")
set(rest "${source}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  if(NOT line MATCHES "^[#%]")
    break()
  endif()
  string(REGEX REPLACE "^[#%]+" "" line "${line}")
  string(APPEND help "${line}\n")
endwhile()
if(help STREQUAL "")
  message(FATAL_ERROR "make_help.cmake: ${INPUT} starts with no help text")
endif()
if(help MATCHES "\\)velmar_help\"")
  message(FATAL_ERROR "make_help.cmake: the help text holds the header's delimiter")
endif()

set(header "// Written by octave/make_help.cmake from velmar.m: do not edit.
#ifndef VELMAR_OCTAVE_VELMAR_HELP_H
#define VELMAR_OCTAVE_VELMAR_HELP_H
static const char kVelmarHelp[] = R\"velmar_help(${help})velmar_help\";
#endif
")
# Rewritten only when it changes, so that the oct-file is not rebuilt for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${header}")
