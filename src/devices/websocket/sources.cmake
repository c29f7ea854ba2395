list(APPEND KT_DEVICES_EXTRA_SOURCES websocket/ws_connection.cpp websocket/websocket_driver.cpp)
list(APPEND KT_DEVICES_EXTRA_DEPS Qt6::Network Qt6::WebSockets)
