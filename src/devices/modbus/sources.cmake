list(APPEND KT_DEVICES_EXTRA_SOURCES
  modbus/modbus_pdu.cpp
  modbus/modbus_framer.cpp
  modbus/modbus_client.cpp
  modbus/modbus_driver.cpp)
list(APPEND KT_DEVICES_EXTRA_DEPS Qt6::SerialPort)
