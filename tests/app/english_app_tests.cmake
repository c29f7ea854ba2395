# The English interface: the real binary walked screen by screen for Hangul, and one English word per role.
kt_add_test(tst_app_english
  SOURCES
    tst_app_english.cpp
    tst_i18n_roles.cpp
  DEPS kt_ui_driver_client kt_logfile Qt6::Gui)
target_compile_definitions(tst_app_english PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>"
                                                   KT_DATA_DIR="${CMAKE_SOURCE_DIR}/data"
                                                   KT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(tst_app_english kalvo-torvela)
