# Each source folder becomes the static library zelvo_<name> made of the
# folder's own *.cpp files (not its subfolders). New files are picked up on
# the next build without editing any CMakeLists. service/main.cpp is the process
# entry and goes only into the executable.
function(zelvo_folder_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/service/main\\.cpp$")
  if(srcs)
    add_library(zelvo_${name} STATIC ${srcs})
    target_link_libraries(zelvo_${name} PUBLIC zelvo_deps)
    zelvo_precompile(zelvo_${name} ${PROJECT_SOURCE_DIR}/cmake/CommonPch.h)
    set_property(GLOBAL APPEND PROPERTY ZELVO_LIBRARIES zelvo_${name})
  endif()
endfunction()

# Precompiled headers: the first target built with `header` compiles it,
# every later one with the same header reuses it (same flags throughout).
function(zelvo_precompile target header)
  get_filename_component(key ${header} NAME_WE)
  get_property(owner GLOBAL PROPERTY ZELVO_PCH_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    set_property(GLOBAL PROPERTY ZELVO_PCH_${key} ${target})
  endif()
endfunction()

# The folders call into each other (the application object knows every
# manager, lower folders call up through registered interfaces). Frame and
# command classes register themselves from static initialisers and are never
# named by other code, so every object of every folder library is linked in
# whole; that also resolves the calls between folders in any order.
#
# With ZELVO_SHARED_LINK the folder libraries are linked once, into the shared
# library libzelvo.so, and every program (the service, the test binaries, the
# corpus replays) links that instead of its own copy of everything: the test
# build then does one large link instead of one per program.
function(zelvo_finish_libraries)
  get_property(libs GLOBAL PROPERTY ZELVO_LIBRARIES)
  add_library(zelvo_all INTERFACE)
  if(ZELVO_SHARED_LINK)
    add_library(zelvo_shared SHARED ${PROJECT_SOURCE_DIR}/cmake/SharedLibrary.cpp)
    set_target_properties(zelvo_shared PROPERTIES OUTPUT_NAME zelvo)
    target_link_libraries(zelvo_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>" PUBLIC zelvo_deps)
    target_link_libraries(zelvo_all INTERFACE zelvo_shared zelvo_deps)
  else()
    target_link_libraries(zelvo_all INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>" zelvo_deps)
  endif()
endfunction()

function(zelvo_link_all target)
  target_link_libraries(${target} PRIVATE zelvo_all)
endfunction()
