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

# The libraries above the toolkit form one chain, each linking the one below
# it whole (app -> actions -> sync -> workspace -> sheets -> store, ui ->
# foundation); calls that go up the chain (sheets ask the workspace for
# rights, actions are created by name) resolve because a program links the
# top of the chain. So programs and tests above the store link the highest
# library built, and nothing else whole: a library twice inside the whole
# archive would define everything twice.
function(qel_link_app target)
  foreach(lib qel_app qel_actions qel_sync qel_workspace qel_sheets)
    if(TARGET ${lib})
      qel_link_whole(${target} ${lib})
      return()
    endif()
  endforeach()
endfunction()

# A GoogleTest executable from every *Test.cpp in a tests/ subfolder, with its
# cases registered in CTest under the given label. NO_MAIN: the suite brings
# its own main (for example to make the QApplication first). APP: link the top
# of the library chain (qel_link_app) instead of LIBS.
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
