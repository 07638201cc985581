# One build target per engine component, and the layer graph between them.
#
#   tandrix_component(<name>
#     [DIR <folder>]            the folder below engine/ (default: <name>)
#     [SOURCES <glob> ...]      its sources, as globs relative to the folder
#                               (default: every .cpp below the folder)
#     [EXCLUDE <regex>]         sources left to another component declared
#                               later on the same folder
#     [PUBLIC <item> ...]       what the component's headers need
#     [PRIVATE <item> ...])     what only its sources need
#
# An item is either another component's name (it must have been declared
# before, so the graph cannot have a cycle) or a library target such as
# CURL::libcurl. The component becomes the object library tandrix_<name>; the
# shared library tandrix links every component.
#
# The graph is also checked against the code: every quoted include of
# "<folder>/..." in a component's files must name the component itself or one
# it lists, and one included from a header must be listed PUBLIC
# (cmake/CheckLayers.cmake, run at every build of tandrix and as the test
# "layers").
#
#   tandrix_link_components(<target> <component> ...)
#
# links the object files of the given components and of every component they
# use (object files are not passed on transitively, so a program needs them
# all directly), for programs that want parts of the engine rather than the
# whole shared library.

set(TANDRIX_ENGINE_DIR ${PROJECT_SOURCE_DIR}/engine)
set(TANDRIX_CHECK_LAYERS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)
set_property(GLOBAL PROPERTY TANDRIX_COMPONENTS "")
set_property(GLOBAL PROPERTY TANDRIX_CLAIMED_SOURCES "")
set_property(GLOBAL PROPERTY TANDRIX_LAYER_GRAPH "")

function(tandrix_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR;EXCLUDE" "SOURCES;PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tandrix_component(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_DIR)
    set(arg_DIR ${name})
  endif()
  if(NOT IS_DIRECTORY ${TANDRIX_ENGINE_DIR}/${arg_DIR})
    message(FATAL_ERROR "tandrix_component(${name}): no folder engine/${arg_DIR}")
  endif()
  get_property(components GLOBAL PROPERTY TANDRIX_COMPONENTS)
  if(name IN_LIST components)
    message(FATAL_ERROR "tandrix_component(${name}): declared twice")
  endif()

  get_property(claimed GLOBAL PROPERTY TANDRIX_CLAIMED_SOURCES)
  if(arg_SOURCES)
    set(sources "")
    foreach(pattern IN LISTS arg_SOURCES)
      file(GLOB found CONFIGURE_DEPENDS ${TANDRIX_ENGINE_DIR}/${arg_DIR}/${pattern})
      list(APPEND sources ${found})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${TANDRIX_ENGINE_DIR}/${arg_DIR}/*.cpp)
  endif()
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  foreach(src IN LISTS sources)
    if(src IN_LIST claimed)
      message(FATAL_ERROR "tandrix_component(${name}): ${src} already belongs to another component")
    endif()
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "tandrix_component(${name}): no sources in engine/${arg_DIR}")
  endif()
  list(APPEND claimed ${sources})
  set_property(GLOBAL PROPERTY TANDRIX_CLAIMED_SOURCES "${claimed}")

  # Components become their targets; anything else is passed through.
  set(uses "")
  foreach(scope PUBLIC PRIVATE)
    set(items_${scope} "")
    set(deps_${scope} "")
    foreach(item IN LISTS arg_${scope})
      if(item IN_LIST components)
        list(APPEND items_${scope} tandrix_${item})
        list(APPEND deps_${scope} ${item})
        list(APPEND uses ${item})
      elseif(TARGET ${item} OR item MATCHES "::" OR item MATCHES "^-" OR item MATCHES "^\\$<")
        list(APPEND items_${scope} ${item})
      elseif(item MATCHES "^[a-z_]+$" AND IS_DIRECTORY ${TANDRIX_ENGINE_DIR}/${item})
        message(FATAL_ERROR "tandrix_component(${name}): component ${item} is not declared yet; "
          "declare the components a layer uses before it")
      else()
        list(APPEND items_${scope} ${item})
      endif()
    endforeach()
  endforeach()

  set(target tandrix_${name})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${TANDRIX_ENGINE_DIR})
  target_link_libraries(${target} PUBLIC ${items_PUBLIC} PRIVATE ${items_PRIVATE} tandrix_warnings)

  # The closure of the components it uses, itself first.
  set(closure ${name})
  foreach(dep IN LISTS uses)
    get_property(depClosure GLOBAL PROPERTY TANDRIX_CLOSURE_${dep})
    list(APPEND closure ${depClosure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY TANDRIX_CLOSURE_${name} "${closure}")

  list(APPEND components ${name})
  set_property(GLOBAL PROPERTY TANDRIX_COMPONENTS "${components}")
  # One line per component for the checker:
  # name|folder|public deps|private deps|sources
  string(REPLACE ";" "," pub "${deps_PUBLIC}")
  string(REPLACE ";" "," priv "${deps_PRIVATE}")
  string(REPLACE ";" "," srcs "${sources}")
  set_property(GLOBAL APPEND PROPERTY TANDRIX_LAYER_GRAPH "${name}|${arg_DIR}|${pub}|${priv}|${srcs}")
endfunction()

function(tandrix_link_components target)
  set(all "")
  foreach(component IN LISTS ARGN)
    get_property(closure GLOBAL PROPERTY TANDRIX_CLOSURE_${component})
    if(NOT closure)
      message(FATAL_ERROR "tandrix_link_components(${target}): no component ${component}")
    endif()
    list(APPEND all ${closure})
  endforeach()
  list(REMOVE_DUPLICATES all)
  foreach(component IN LISTS all)
    target_link_libraries(${target} PRIVATE tandrix_${component})
  endforeach()
endfunction()

# Writes the declared graph for cmake/CheckLayers.cmake and adds the check:
# the custom target tandrix_layers (which <target> depends on, so a wrong
# include fails the build) and, when testing is on, the test "layers".
function(tandrix_check_layers target)
  get_property(graph GLOBAL PROPERTY TANDRIX_LAYER_GRAPH)
  get_property(claimed GLOBAL PROPERTY TANDRIX_CLAIMED_SOURCES)
  # A new folder (or file) that no component holds would be left out of the
  # library: say so at once.
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${TANDRIX_ENGINE_DIR}/*.cpp)
  list(REMOVE_ITEM all ${claimed})
  if(all)
    list(JOIN all "\n  " text)
    message(FATAL_ERROR "These engine sources belong to no component; give their folder its "
      "tandrix_component(...) line in engine/CMakeLists.txt:\n  ${text}")
  endif()
  # Every header of every component: a new or edited header re-runs the check.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${TANDRIX_ENGINE_DIR}/*.h)
  list(JOIN graph "\n" content)
  set(graphFile ${CMAKE_CURRENT_BINARY_DIR}/layers.txt)
  file(WRITE ${graphFile}.in "${content}\n")
  configure_file(${graphFile}.in ${graphFile} COPYONLY)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DGRAPH=${graphFile} -DENGINE_DIR=${TANDRIX_ENGINE_DIR} -P ${TANDRIX_CHECK_LAYERS_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${graphFile} ${claimed} ${headers} ${TANDRIX_CHECK_LAYERS_SCRIPT}
    COMMENT "Checking the engine's includes against the layer graph"
    VERBATIM)
  add_custom_target(tandrix_layers DEPENDS ${stamp})
  add_dependencies(${target} tandrix_layers)
  set(TANDRIX_LAYER_GRAPH_FILE ${graphFile} PARENT_SCOPE)
endfunction()
