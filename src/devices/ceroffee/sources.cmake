list(APPEND KT_DEVICES_EXTRA_SOURCES
  ceroffee/ceroffee_protocol.cpp)
