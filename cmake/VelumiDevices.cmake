# velumi_add_device(<name> SOURCES <files...> [SUFFIX <.pdv|.xdv|.pdvl>] [DEFINITIONS <defs...>] [LIBS <libraries...>]
#                   [TEST_ONLY])
# One device plug-in, built the same way every time: a MODULE library <name><suffix>
# (.pdv unless told) without the "lib" prefix, with hidden visibility (inline functions
# too), linked with the plug-in glue (oxsdk_glue), whose version script leaves the plug-in
# entry points as the library's only exports, and placed in the devices folder of the
# installation tree (VELUMI_DEVICES_DIR, where the shipped local.ExternalDevicePath points;
# a sanitizer build keeps its own, see InstallTree.cmake).
# A TEST_ONLY device goes to the test devices folder (VELUMI_TEST_DEVICES_DIR) instead,
# which the tests copy from and the engine never loads by itself. C sources are C11. LIBS names
# the outside libraries (Debian packages) the device wraps; never a layer of the engine.
#
# The target is device_<name> for a .pdv and device_<name>_<extension> otherwise
# (device_tally_xdv), so one name can be built as a device and as a script extension.
function(velumi_add_device name)
  cmake_parse_arguments(ARG "TEST_ONLY" "SUFFIX" "SOURCES;DEFINITIONS;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "velumi_add_device(${name}): no SOURCES")
  endif()
  if(NOT ARG_SUFFIX)
    set(ARG_SUFFIX .pdv)
  endif()
  set(target device_${name})
  if(NOT ARG_SUFFIX STREQUAL ".pdv")
    string(SUBSTRING ${ARG_SUFFIX} 1 -1 extension)
    string(APPEND target _${extension})
  endif()
  if(ARG_TEST_ONLY)
    set(folder ${VELUMI_TEST_DEVICES_DIR})
  else()
    set(folder ${VELUMI_DEVICES_DIR})
  endif()

  # The shipped devices: the recording host writes their folder's manifest once all are built.
  if(NOT ARG_TEST_ONLY AND ARG_SUFFIX STREQUAL ".pdv")
    set_property(GLOBAL APPEND PROPERTY VELUMI_SHIPPED_DEVICES ${target})
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ${ARG_SUFFIX}
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    C_STANDARD 11
    C_EXTENSIONS OFF
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  # The glue brings the include root and the version script; a device sees the engine only
  # through sdk/.
  target_link_libraries(${target} PRIVATE oxsdk_glue ${ARG_LIBS})
  # A device in C takes nothing of the glue; it does not need the C++ library either.
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
endfunction()
