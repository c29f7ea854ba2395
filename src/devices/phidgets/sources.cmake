list(APPEND KT_DEVICES_EXTRA_SOURCES phidgets/phidget_library.cpp phidgets/phidgets_driver.cpp)
