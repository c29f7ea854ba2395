list(APPEND KT_ENGINE_EXTRA_SOURCES run_setup.cpp roast_operation.cpp)
