# The installation tree of a build, set up before the targets that go into it. Programs go
# to <build>/bin; the engine looks for its shipped configuration three levels above a
# program (<root>/<a>/<b>/program gives <root>/Properties), so build/<config>/bin/renderhost
# and the test programs in build/<config>/tests find build/Properties, which every
# configuration shares. The shipped files are copied there on each build.
get_filename_component(VELUMI_INSTALL_ROOT ${CMAKE_BINARY_DIR} DIRECTORY)
set(VELUMI_SHIPPED_PROPERTIES ${VELUMI_INSTALL_ROOT}/Properties)
# Device plug-ins go where the shipped local.ExternalDevicePath ("{install}/Devices", in the
# shipped folder) points, which every configuration shares. A device built with a
# sanitizer needs its runtime loaded first and would stop an uninstrumented program that
# loads it, so instrumented configurations keep their devices in <build>/Devices. Test
# devices stay in the build's own test folder, which the tests copy from and the engine
# never loads by itself.
if(VELUMI_SANITIZE OR VELUMI_TSAN OR VELUMI_FUZZ)
  set(VELUMI_DEVICES_DIR ${CMAKE_BINARY_DIR}/Devices)
else()
  set(VELUMI_DEVICES_DIR ${VELUMI_INSTALL_ROOT}/Devices)
endif()
set(VELUMI_TEST_DEVICES_DIR ${CMAKE_BINARY_DIR}/tests/devices)
# OUT: the paths FILES get when copied into FOLDER.
function(velumi_copied_names out folder)
  set(names)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    list(APPEND names ${folder}/${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

file(GLOB velumi_shipped_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Properties/*.properties)
if(VELUMI_SHIPPED_PROPERTIES STREQUAL "${CMAKE_SOURCE_DIR}/Properties")
  # A build folder right below the sources: the source folder itself is the shipped one.
  add_custom_target(velumi_properties)
else()
  # The copies are the outputs, so a build with nothing changed runs nothing here and a
  # deleted copy is made again.
  velumi_copied_names(velumi_shipped_copies ${VELUMI_SHIPPED_PROPERTIES} ${velumi_shipped_files})
  add_custom_command(OUTPUT ${velumi_shipped_copies}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELUMI_SHIPPED_PROPERTIES}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velumi_shipped_files} ${VELUMI_SHIPPED_PROPERTIES}
    DEPENDS ${velumi_shipped_files}
    COMMENT "Shipped configuration in ${VELUMI_SHIPPED_PROPERTIES}"
    VERBATIM)
  add_custom_target(velumi_properties ALL DEPENDS ${velumi_shipped_copies})
endif()

# The system scripts and schemas (the "sys" mount: {install}/Sys of the shipped local.properties) and the
# request examples (the "scripts" mount: {install}/Scripts), copied on each build.
set(VELUMI_SYSTEM_SCRIPTS_DIR ${VELUMI_INSTALL_ROOT}/Sys)
set(VELUMI_REQUEST_EXAMPLES_DIR ${VELUMI_INSTALL_ROOT}/Scripts/examples)
file(GLOB velumi_system_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sys/*.dct ${CMAKE_SOURCE_DIR}/Sys/*.xsd)
file(GLOB velumi_request_examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/requests/*.dct)
# What the pipe commands mean ({install}/CommandDocs, local.DocsPath of the shipped file).
set(VELUMI_COMMAND_DOCS_DIR ${VELUMI_INSTALL_ROOT}/CommandDocs)
file(GLOB velumi_command_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CommandDocs/*.xml)
velumi_copied_names(velumi_system_copies ${VELUMI_SYSTEM_SCRIPTS_DIR} ${velumi_system_scripts})
velumi_copied_names(velumi_example_copies ${VELUMI_REQUEST_EXAMPLES_DIR} ${velumi_request_examples})
velumi_copied_names(velumi_command_doc_copies ${VELUMI_COMMAND_DOCS_DIR} ${velumi_command_docs})
add_custom_command(OUTPUT ${velumi_system_copies} ${velumi_example_copies} ${velumi_command_doc_copies}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELUMI_SYSTEM_SCRIPTS_DIR} ${VELUMI_REQUEST_EXAMPLES_DIR}
    ${VELUMI_COMMAND_DOCS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velumi_system_scripts} ${VELUMI_SYSTEM_SCRIPTS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velumi_request_examples} ${VELUMI_REQUEST_EXAMPLES_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velumi_command_docs} ${VELUMI_COMMAND_DOCS_DIR}
  DEPENDS ${velumi_system_scripts} ${velumi_request_examples} ${velumi_command_docs}
  COMMENT "System scripts in ${VELUMI_SYSTEM_SCRIPTS_DIR}, request examples in ${VELUMI_REQUEST_EXAMPLES_DIR}"
  VERBATIM)
add_custom_target(velumi_system_scripts ALL DEPENDS ${velumi_system_copies} ${velumi_example_copies}
  ${velumi_command_doc_copies})
