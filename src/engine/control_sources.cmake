list(APPEND KT_ENGINE_EXTRA_SOURCES auto_controller.cpp preheat_controller.cpp safety_monitor.cpp preheat_alarm.cpp reference_curve.cpp)
