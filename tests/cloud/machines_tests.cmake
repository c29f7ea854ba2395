kt_add_test(tst_cloud_machines
  SOURCES
    tst_machine_body.cpp
  DEPS kt_cloud kt_roasters_catalog)
kt_add_test(tst_cloud_machine_sync
  SOURCES
    tst_machine_sync.cpp
  DEPS kt_cloud kt_roasters_catalog)
