# The one-way layers: a folder's sources include only its own headers and
# those of the folders below it. Run at build time (cmake -P) over every
# source of the system folders; one line per include that goes up, and the
# build fails.
#   cmake -DROOT=<source dir> -DSTAMP=<file> -P QelLayerCheck.cmake
cmake_minimum_required(VERSION 3.24)

# Each folder and the folders it may include besides itself.
set(allowed_foundation "")
set(allowed_store foundation)
set(allowed_ui foundation)
set(allowed_sheets foundation store ui)
set(allowed_sync foundation store)
set(allowed_workspace foundation store ui sheets sync)
set(allowed_actions foundation store ui sheets sync workspace)
set(allowed_app foundation store ui sheets sync workspace actions)
set(allowed_relay foundation store sync)
set(allowed_admin foundation store ui sheets sync workspace actions app)
set(folders foundation store ui sheets sync workspace actions app relay admin)

set(violations "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"([A-Za-z0-9_]+)/[^\"]*\"" included "${line}")
      set(target ${CMAKE_MATCH_1})
      if(target STREQUAL folder OR NOT target IN_LIST folders)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${folder})
        list(JOIN allowed_${folder} ", " below)
        string(APPEND violations "  ${source}: ${included} (${folder}/ may include only: ${below})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that go up the layers:\n${violations}")
endif()
file(WRITE ${STAMP} "")
