# CEROFFEE protocol: framing, whitelist, status fields and program records; the driver and its journal
# against the fake roaster (tests/peers/fake_ceroffee.py).
kt_add_test(tst_ceroffee
  SOURCES
    tst_ceroffee_protocol.cpp
    tst_ceroffee_driver.cpp
    tst_ceroffee_journal.cpp
  DEPS kt_devices)
