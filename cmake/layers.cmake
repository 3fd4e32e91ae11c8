# The protocol core as layers: one static library per folder of core/, each
# linking only the layers below it.
#
# Nothing builds with the source tree itself on its include path. A layer's
# headers are reached through a folder of links in the build tree that holds
# that layer alone, and only code that links the layer gets that folder; the
# headers a layer keeps to itself sit in a second folder that only the
# layer's own sources (and lumivar_core_<layer>_inside) get. So including a
# header of a layer above, or an internal header of another layer, fails to
# compile. tests/core/layering proves it.

set(LUMIVAR_LAYER_INCLUDE ${PROJECT_BINARY_DIR}/layer_include)

# Links every header below `source_dir` (relative paths in `headers`) under
# `root`/`prefix`, the way it is included.
function(lumivar_link_headers root prefix source_dir)
  foreach(header IN LISTS ARGN)
    set(link ${root}/${prefix}/${header})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${source_dir}/${header} ${link} SYMBOLIC)
  endforeach()
endfunction()

# lumivar_core_layer(NAME SOURCES... [PUBLIC libs...] [PRIVATE libs...]
#                    [INTERNAL_HEADERS headers...])
# Called from core/NAME: the library lumivar_core_NAME and the interface
# target lumivar_core_NAME_inside that gives what the layer's own sources see.
function(lumivar_core_layer layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;INTERNAL_HEADERS" ${ARGN})
  set(target lumivar_core_${layer})
  set(public_root ${LUMIVAR_LAYER_INCLUDE}/${layer})
  set(internal_root ${LUMIVAR_LAYER_INCLUDE}/${layer}.internal)
  file(REMOVE_RECURSE ${public_root} ${internal_root})
  file(MAKE_DIRECTORY ${public_root} ${internal_root})

  file(GLOB_RECURSE headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS ARG_INTERNAL_HEADERS)
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "core/${layer}: internal header ${header} does not exist")
    endif()
  endforeach()
  set(public_headers ${headers})
  if(ARG_INTERNAL_HEADERS)
    list(REMOVE_ITEM public_headers ${ARG_INTERNAL_HEADERS})
  endif()
  lumivar_link_headers(${public_root} core/${layer} ${CMAKE_CURRENT_SOURCE_DIR} ${public_headers})
  lumivar_link_headers(${internal_root} core/${layer} ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INTERNAL_HEADERS})

  add_library(${target}_inside INTERFACE)
  target_include_directories(${target}_inside INTERFACE ${internal_root})

  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${public_root})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${target}_inside ${ARG_PRIVATE})
  lumivar_warnings(${target})
endfunction()

# The fence of the layers above core/quic: every header of GnuTLS and ngtcp2
# is shadowed by one that stops the compiler, so those libraries stay behind
# core/quic (and the lower layers that wrap a piece of GnuTLS themselves).
set(LUMIVAR_QUIC_FENCE ${PROJECT_BINARY_DIR}/include_fence)
file(REMOVE_RECURSE ${LUMIVAR_QUIC_FENCE})
find_path(LUMIVAR_GNUTLS_HEADERS gnutls/gnutls.h HINTS ${GNUTLS_INCLUDEDIR} ${GNUTLS_INCLUDE_DIRS})
find_path(LUMIVAR_NGTCP2_HEADERS ngtcp2/ngtcp2.h HINTS ${NGTCP2_INCLUDEDIR} ${NGTCP2_INCLUDE_DIRS})
foreach(library gnutls ngtcp2)
  string(TOUPPER ${library} upper)
  file(GLOB fenced RELATIVE ${LUMIVAR_${upper}_HEADERS}/${library} ${LUMIVAR_${upper}_HEADERS}/${library}/*.h)
  foreach(header IN LISTS fenced)
    file(WRITE ${LUMIVAR_QUIC_FENCE}/${library}/${header}
         "#error \"${library}/${header} is wrapped by core/quic; use core/quic/quic.h\"\n")
  endforeach()
endforeach()
add_library(lumivar_quic_fence INTERFACE)
target_include_directories(lumivar_quic_fence INTERFACE ${LUMIVAR_QUIC_FENCE})
