# Fails the build of a library when its class table misses one of the
# classes it defines (such a class would be lost from programs that only make
# it by name). Compares, in the archive itself, the anchors the members
# define with those the table refers to. Run after each library is archived.
#   cmake -DNM=<nm> -DARCHIVE=<lib.a> -DLIBRARY=qel_ui -P QelClassTableCheck.cmake
cmake_minimum_required(VERSION 3.24)
execute_process(COMMAND ${NM} -A ${ARCHIVE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${ARCHIVE}")
endif()
string(REGEX MATCHALL "[^\n]*qel_class_anchor_[A-Za-z0-9_]+" lines "${symbols}")
set(defined)
set(kept)
foreach(line IN LISTS lines)
  string(REGEX MATCH "qel_class_anchor_[A-Za-z0-9_]+$" anchor "${line}")
  if(line MATCHES ":${LIBRARY}_classes\\.cpp\\.o:.* U qel_class_anchor_")
    list(APPEND kept ${anchor})
  elseif(line MATCHES " [A-Za-z] qel_class_anchor_" AND NOT line MATCHES " U qel_class_anchor_")
    list(APPEND defined ${anchor})
  endif()
endforeach()
set(missing)
foreach(anchor IN LISTS defined)
  if(NOT anchor IN_LIST kept)
    string(REPLACE "qel_class_anchor_" "" name ${anchor})
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " names)
  message(FATAL_ERROR "${LIBRARY}: classes missing from the class table: ${names} "
                      "(QEL_DEFINE_CLASS at the start of a line of the folder's .cpp files)")
endif()
