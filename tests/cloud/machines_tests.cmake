kt_add_test(tst_cloud_machines
  SOURCES
    tst_machine_record.cpp
  DEPS kt_cloud kt_roasters_catalog)
