# One static library per subsystem folder, built from every source file in it.
# Classes register themselves by name from static initialisers, so programs
# and tests link these libraries whole (qel_link_whole) to keep every class.
function(qel_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(qel_link_whole target)
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# The libraries above the toolkit call each other (a workspace makes sheets,
# sheets ask the workspace for rights, synchronisation calls both, actions are
# created by name), so every program and test above the store links all of
# them whole; those not built yet are skipped.
function(qel_link_app target)
  foreach(lib qel_sheets qel_workspace qel_sync qel_actions qel_app)
    if(TARGET ${lib})
      qel_link_whole(${target} ${lib})
    endif()
  endforeach()
endfunction()

# A GoogleTest executable from every *Test.cpp in a tests/ subfolder, with its
# cases registered in CTest under the given label. NO_MAIN: the suite brings
# its own main (for example to make the QApplication first). APP: also link
# every library above the toolkit (qel_link_app).
function(qel_test_suite name label)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  cmake_parse_arguments(ARG "NO_MAIN;APP" "" "LIBS" ${ARGN})
  qel_link_whole(${name} ${ARG_LIBS})
  if(ARG_APP)
    qel_link_app(${name})
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
