# One static library per subsystem folder, built from every source file in
# it. The libraries link as a plain one-way graph: each names only the ones
# it stands on (target_link_libraries), programs and tests name what they
# use, and nothing is linked whole.
#
# Keeping the classes: classes register by name from static initialisers
# (QEL_DEFINE_CLASS), and some are only ever made by name (actions from the
# form, renderers, archive classes, observers), so no call pulls their object
# files out of the archive. QEL_DEFINE_CLASS therefore also defines an anchor
# symbol per class, and each library gets one generated source, its class
# table (QelClassTable.cmake, from its folder's QEL_DEFINE_CLASS lines), that
# refers to every anchor and defines the symbol qel_classes_<library>. The
# library asks the linker for that symbol (--undefined) as an INTERFACE link
# option, so every program and test that links it, directly or through
# another library, takes the table and with it every class of the library.
# After archiving, QelClassTableCheck.cmake compares the anchors the archive
# defines with those its table refers to, so a class the table misses fails
# the build.
function(qel_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_classes.cpp)
  add_custom_command(
    OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=${name} -DFOLDER=${CMAKE_CURRENT_SOURCE_DIR}
            -DOUTPUT=${table} -P ${PROJECT_SOURCE_DIR}/cmake/QelClassTable.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/QelClassTable.cmake
    COMMENT "Class table of ${name}"
    VERBATIM)
  add_library(${name} STATIC ${sources} ${table})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_options(${name} INTERFACE "LINKER:--undefined=qel_classes_${name}")
  # A class the table misses fails the build here, not a program at run time.
  add_custom_command(
    TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:${name}> -DLIBRARY=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/QelClassTableCheck.cmake
    VERBATIM)
endfunction()

# A GoogleTest executable from every *Test.cpp in a tests/ subfolder, with its
# cases registered in CTest under the given label, linked with the libraries
# it uses (LIBS: each brings what it stands on). NO_MAIN: the suite brings its
# own main (for example to make the QApplication first).
function(qel_test_suite name label)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  cmake_parse_arguments(ARG "NO_MAIN" "" "LIBS" ${ARGN})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
