# Drivers tested against real peers on loopback: WebSocket JSON, Siemens S7 and Phidget22 (a stub
# library built here that records the calls).
add_library(phidget22_stub SHARED phidget_stub/phidget22_stub.cpp)
set_target_properties(phidget22_stub PROPERTIES CXX_VISIBILITY_PRESET hidden)

kt_add_test(tst_devices_s7_ws_phidget
  SOURCES
    tst_websocket_driver.cpp
    tst_phidgets_driver.cpp
    tst_s7_driver.cpp
  DEPS kt_devices)
add_dependencies(tst_devices_s7_ws_phidget phidget22_stub)
target_compile_definitions(tst_devices_s7_ws_phidget PRIVATE KT_PHIDGET_STUB="$<TARGET_FILE:phidget22_stub>")

# Under ThreadSanitizer: Qt's own reports are suppressed, and the peers are started by fork after
# QtTest's watchdog thread exists (the child only execs).
foreach(cls WebSocketFormatTest WebSocketPeerTest WebSocketTlsTest PhidgetsDriverTest PhidgetsAbsentTest
            S7ProtocolTest S7DriverTest S7PeerTest S7ClientFramingTest)
  set_property(TEST tst_devices_s7_ws_phidget.${cls} APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
endforeach()
