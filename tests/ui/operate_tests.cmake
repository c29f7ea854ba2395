# Control value texts and the operate screen.
kt_add_test(tst_ui_operate
  SOURCES
    tst_control_values.cpp
  DEPS kt_ui
  GUI)
