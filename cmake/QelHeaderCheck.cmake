# Every header of the given folders compiled on its own, in a translation
# unit that includes nothing else, so a header that leans on what its users
# happen to include first breaks the normal build. Folders that do not exist
# yet are skipped; a new header is picked up at the next build.
#   qel_header_check(FOLDERS dir... [SKIP dir/header.h...])
function(qel_header_check)
  cmake_parse_arguments(ARG "" "" "FOLDERS;SKIP" ${ARGN})
  set(sources)
  set(libraries)
  foreach(dir IN LISTS ARG_FOLDERS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir})
      continue()
    endif()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    foreach(header IN LISTS headers)
      if(header IN_LIST ARG_SKIP)
        continue()
      endif()
      set(unit ${CMAKE_BINARY_DIR}/header_check/${header}.cpp)
      set(text "#include \"${header}\"\n")
      if(EXISTS ${unit})
        file(READ ${unit} old)
      else()
        set(old "")
      endif()
      # Rewritten only when it changes, so an unchanged header is not rebuilt.
      if(NOT old STREQUAL text)
        file(WRITE ${unit} "${text}")
      endif()
      list(APPEND sources ${unit})
    endforeach()
    # The folder's own library brings what its headers need (Qt for ui/).
    if(TARGET qel_${dir})
      list(APPEND libraries qel_${dir})
    endif()
  endforeach()
  add_library(qel_header_check OBJECT ${sources})
  target_include_directories(qel_header_check PRIVATE ${PROJECT_SOURCE_DIR})
  # Nothing is linked: the libraries only lend their include paths and
  # definitions, with those of everything they use.
  target_link_libraries(qel_header_check PRIVATE ${libraries})
endfunction()
