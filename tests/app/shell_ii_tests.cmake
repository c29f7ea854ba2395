kt_add_test(tst_app_shell
  SOURCES
    tst_app_shell.cpp
    tst_app_close.cpp
  DEPS kt_ui_driver_client kt_core kt_logfile kt_roasters kt_roasters_catalog kt_devices Qt6::Gui)
# The licence test says which build it checked and, in a sanitizer build, leaves out the sanitizer runtimes.
string(REGEX MATCHALL "-fsanitize=[^ ]+" kt_sanitize_flags "${CMAKE_CXX_FLAGS}")
string(JOIN " " kt_sanitize_flags ${kt_sanitize_flags})
target_compile_definitions(tst_app_shell PRIVATE KT_APP_BINARY="$<TARGET_FILE:kalvo-torvela>"
                                                 KT_DATA_DIR="${CMAKE_SOURCE_DIR}/data"
                                                 KT_BUILD_TYPE="${CMAKE_BUILD_TYPE}"
                                                 KT_SANITIZE_FLAGS="${kt_sanitize_flags}")
add_dependencies(tst_app_shell kalvo-torvela)
