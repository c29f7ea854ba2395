# The closed-loop preheat test steps the simulator's thermal model directly, hence kt_devices.
kt_add_test(tst_engine_control
  SOURCES
    engine_fixtures.cpp
    tst_control.cpp
    tst_preheat.cpp
    tst_safety.cpp
    tst_reference.cpp
  DEPS kt_engine kt_devices kt_roasters_catalog)
