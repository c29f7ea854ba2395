list(APPEND KT_DEVICES_EXTRA_SOURCES s7/s7_protocol.cpp s7/s7_client.cpp s7/s7_driver.cpp)
