# Socket helper, Modbus and serial line drivers; the peer tests start their own peers on loopback and ptys.
kt_add_test(tst_device_transports
  SOURCES
    tst_net_socket.cpp
    tst_modbus_codec.cpp
    tst_modbus_driver.cpp
    tst_modbus_peer.cpp
    tst_serial_line.cpp
  DEPS kt_devices)
