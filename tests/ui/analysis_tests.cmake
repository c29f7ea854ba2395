kt_add_test(tst_ui_analysis
  SOURCES
    analysis/tst_analysis_screen.cpp
    analysis/tst_analysis_narrow.cpp
  DEPS kt_ui_analysis
  GUI)
