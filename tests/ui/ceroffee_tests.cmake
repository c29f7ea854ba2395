# The CEROFFEE start dialog and device mode texts (offscreen), one case against the fake roaster.
kt_add_test(tst_ui_ceroffee
  SOURCES
    tst_ceroffee_start_dialog.cpp
  DEPS kt_ui_ceroffee
  GUI)
