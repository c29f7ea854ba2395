list(APPEND KT_DEVICES_EXTRA_SOURCES
  ceroffee/ceroffee_protocol.cpp
  ceroffee/ceroffee_journal.cpp
  ceroffee/ceroffee_driver.cpp
  ceroffee/ceroffee_actions.cpp)
