# The HTTP server's fuzz target: the server, its reader and writer, the router and the static
# file handlers, on top of the sources the other targets share.
add_executable(http_server_fuzzer
  ${CMAKE_CURRENT_LIST_DIR}/http_server_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/src/base/admission_bound.cpp
  ${CMAKE_SOURCE_DIR}/src/base/memory_budget.cpp
  ${CMAKE_SOURCE_DIR}/src/http/file_server.cpp
  ${CMAKE_SOURCE_DIR}/src/http/handler_pool.cpp
  ${CMAKE_SOURCE_DIR}/src/http/io_loop.cpp
  ${CMAKE_SOURCE_DIR}/src/http/mime_types.cpp
  ${CMAKE_SOURCE_DIR}/src/http/request_reader.cpp
  ${CMAKE_SOURCE_DIR}/src/http/request_target.cpp
  ${CMAKE_SOURCE_DIR}/src/http/response_head.cpp
  ${CMAKE_SOURCE_DIR}/src/http/response_writer.cpp
  ${CMAKE_SOURCE_DIR}/src/http/server.cpp
  ${CMAKE_SOURCE_DIR}/src/http/spooled_body.cpp
  ${CMAKE_SOURCE_DIR}/src/http/static_handlers.cpp)
target_compile_definitions(http_server_fuzzer PRIVATE BOOST_ASIO_NO_DEPRECATED)
target_link_options(http_server_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_libraries(http_server_fuzzer PRIVATE fuzzed Boost::url Boost::system)
# clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
# difference across sections"); every other check stays on.
target_compile_options(http_server_fuzzer PRIVATE -fno-sanitize=function)
