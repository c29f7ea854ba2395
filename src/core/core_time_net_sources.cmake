# UTC stamps and strict network texts.
target_sources(kt_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/utc_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_text.cpp)
