# Writes the class table of one library (run with cmake -P at build time):
# one reference to the anchor of every class its folder registers with
# QEL_DEFINE_CLASS, and the symbol named after the library that programs ask
# the linker for (see QelLibrary.cmake). Rewritten only when it changes.
#   cmake -DLIBRARY=qel_ui -DFOLDER=<source dir> -DOUTPUT=<file> -P QelClassTable.cmake
cmake_minimum_required(VERSION 3.24)
file(GLOB sources ${FOLDER}/*.cpp)
list(SORT sources)
set(names)
foreach(source IN LISTS sources)
  file(READ ${source} content)
  # At the start of a line; clang-format may put the name on the next one.
  string(REGEX MATCHALL "\nQEL_DEFINE_CLASS\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*" found "\n${content}")
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^\nQEL_DEFINE_CLASS\\([ \t\r\n]*" "" name "${match}")
    list(APPEND names ${name})
  endforeach()
endforeach()

set(text "// Generated from the classes of ${FOLDER}: keeps each of them in every\n")
string(APPEND text "// program that links ${LIBRARY}.\n")
foreach(name IN LISTS names)
  string(APPEND text "extern const char qel_class_anchor_${name};\n")
endforeach()
string(APPEND text "extern \"C\" {\nextern const void* const qel_classes_${LIBRARY}[];\n}\n")
string(APPEND text "const void* const qel_classes_${LIBRARY}[] = {\n")
foreach(name IN LISTS names)
  string(APPEND text "    &qel_class_anchor_${name},\n")
endforeach()
string(APPEND text "    nullptr};\n")

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
