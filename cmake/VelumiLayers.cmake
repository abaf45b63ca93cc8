# velumi_add_layer(<target> SOURCES <files...> [LAYERS <lower layer targets...>] [LIBS <libraries...>])
# One engine layer: a static library of PIC objects with hidden symbols, built from the
# sources its folder lists. LAYERS names the layers (and platform stand-ins) below it;
# LIBS the outside libraries its own sources use. Tests, benchmarks and fuzz targets link
# the layer and so reach its internals; libpixmill.so is made from every layer and
# exports only what the export macro marks. Every tests/ folder under the layer's folder
# registers its programs against the layer.
function(velumi_add_layer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LAYERS;LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LAYERS} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELUMI_LAYERS ${target})

  # A source left out of the list would silently drop out of the engine.
  file(GLOB_RECURSE present CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER present EXCLUDE REGEX "/tests/")
  foreach(src ${present})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    if(NOT rel IN_LIST ARG_SOURCES)
      message(SEND_ERROR "${target}: ${rel} is not in the source list of ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()

  file(GLOB_RECURSE test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/tests)
  list(APPEND test_dirs ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  list(FILTER test_dirs EXCLUDE REGEX "/tests/.*tests$")
  list(REMOVE_DUPLICATES test_dirs)
  foreach(dir ${test_dirs})
    if(IS_DIRECTORY ${dir})
      velumi_add_tests(${dir} LIBS ${target})
    endif()
  endforeach()
endfunction()
