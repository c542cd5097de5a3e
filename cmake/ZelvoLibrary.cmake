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
    if(ZELVO_LIBRARY_OPTIONS)
      target_compile_options(zelvo_${name} PRIVATE ${ZELVO_LIBRARY_OPTIONS})
    endif()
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
  foreach(lib IN LISTS libs)
    string(REGEX REPLACE "^zelvo_" "" name ${lib})
    get_property(layered GLOBAL PROPERTY ZELVO_LAYER_OF_${name} SET)
    if(NOT layered)
      message(FATAL_ERROR "${lib} has no layer: name ${name} in a zelvo_layer() line")
    endif()
  endforeach()
  if(ZELVO_LAYER_CHECKS)
    zelvo_layer_checks()
  endif()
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

# One layer of the folder libraries, named `layer`, made of the libraries
# `names` (zelvo_<name>). Layers are declared lowest first: a library may use
# the libraries of its own layer and of the layers declared before it, and no
# other.
function(zelvo_layer layer)
  set_property(GLOBAL APPEND PROPERTY ZELVO_LAYERS ${layer})
  set_property(GLOBAL PROPERTY ZELVO_LAYER_${layer} ${ARGN})
  foreach(name IN LISTS ARGN)
    set_property(GLOBAL PROPERTY ZELVO_LAYER_OF_${name} ${layer})
  endforeach()
endfunction()

# The link check of each layer: layercheck_<layer> links the layer's
# libraries whole (every object, as the programs do) with only the libraries
# of the layers below, so a call into a layer above is an undefined
# reference. The libraries of one layer may call each other, so one check per
# layer proves as much as one per library, in half the links.
function(zelvo_layer_checks)
  get_property(layers GLOBAL PROPERTY ZELVO_LAYERS)
  set(below "")
  foreach(layer IN LISTS layers)
    get_property(names GLOBAL PROPERTY ZELVO_LAYER_${layer})
    set(own "")
    foreach(name IN LISTS names)
      if(TARGET zelvo_${name})
        list(APPEND own zelvo_${name})
      endif()
    endforeach()
    if(NOT own)
      continue()
    endif()
    set(check layercheck_${layer})
    add_executable(${check} ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cpp)
    string(REPLACE ";" "," whole "${own}")
    target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${whole}>" zelvo_deps)
    if(below)
      # A rescanned group: the lower libraries call each other in any order.
      string(REPLACE ";" "," group "${below}")
      target_link_libraries(${check} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
    endif()
    # Only the link matters: no debug information is written, and every
    # missing symbol is listed.
    target_link_options(${check} PRIVATE LINKER:--strip-all)
    if(ZELVO_HAVE_LLD)
      target_link_options(${check} PRIVATE LINKER:--error-limit=0)
    endif()
    list(APPEND below ${own})
  endforeach()
endfunction()

function(zelvo_link_all target)
  target_link_libraries(${target} PRIVATE zelvo_all)
endfunction()
