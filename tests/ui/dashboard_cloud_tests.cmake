# The dashboard's cloud references with a real cloud service on the HTTPS fake cloud.
kt_add_test(tst_ui_dashboard_cloud
  SOURCES
    dashboard_fixtures.cpp
    choice_fixtures.cpp
    tst_dashboard_cloud.cpp
  DEPS kt_ui_dashboard kt_cloud
  GUI)
