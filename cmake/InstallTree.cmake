# The installation tree of a build, set up before the targets that go into it. Programs go
# to <build>/bin; the engine looks for its shipped configuration three levels above a
# program (<root>/<a>/<b>/program gives <root>/Properties), so build/<config>/bin/renderhost
# and the test programs in build/<config>/tests find build/Properties, which every
# configuration shares. The shipped files are copied there on each build.
get_filename_component(VELUMI_INSTALL_ROOT ${CMAKE_BINARY_DIR} DIRECTORY)
set(VELUMI_SHIPPED_PROPERTIES ${VELUMI_INSTALL_ROOT}/Properties)
# Device plug-ins go where the shipped local.ExternalDevicePath ("../Devices" from the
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
file(GLOB velumi_shipped_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Properties/*.properties)
if(VELUMI_SHIPPED_PROPERTIES STREQUAL "${CMAKE_SOURCE_DIR}/Properties")
  # A build folder right below the sources: the source folder itself is the shipped one.
  add_custom_target(velumi_properties)
else()
  add_custom_target(velumi_properties ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELUMI_SHIPPED_PROPERTIES}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velumi_shipped_files} ${VELUMI_SHIPPED_PROPERTIES}
    COMMENT "Shipped configuration in ${VELUMI_SHIPPED_PROPERTIES}"
    VERBATIM)
endif()
