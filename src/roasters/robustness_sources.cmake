# Start-up hooks of the profile model and the simulator's parameter ranges.
list(APPEND KT_ROASTERS_EXTRA_SOURCES simulator_params.cpp)
list(APPEND KT_ROASTERS_CATALOG_EXTRA_SOURCES startup_hooks.cpp)
