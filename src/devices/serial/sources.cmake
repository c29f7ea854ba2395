list(APPEND KT_DEVICES_EXTRA_SOURCES
  serial/serial_port.cpp
  serial/serial_line_driver.cpp)
list(APPEND KT_DEVICES_EXTRA_DEPS Qt6::SerialPort)
