# The roast operation on a CEROFFEE roaster, driven by the real driver against the fake roaster.
kt_add_test(tst_engine_ceroffee
  SOURCES
    tst_operation_ceroffee.cpp
  DEPS kt_engine kt_devices)
