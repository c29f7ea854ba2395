# CEROFFEE protocol: framing, whitelist, status fields and program records.
kt_add_test(tst_ceroffee
  SOURCES
    tst_ceroffee_protocol.cpp
  DEPS kt_devices)
