# Control value texts and the operate screen.
kt_add_test(tst_ui_operate
  SOURCES
    tst_control_values.cpp
    operate_fixtures.cpp
    tst_operate_screen.cpp
    tst_operate_narrow.cpp
  DEPS kt_ui_operate kt_ui kt_roasters_catalog
  GUI)
