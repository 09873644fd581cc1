# The S3 upload benchmark's own program (bench/20-s3-upload.sh runs it).
add_executable(floe_s3_upload_bench ${CMAKE_CURRENT_SOURCE_DIR}/s3/upload_bench.cpp)
target_link_libraries(floe_s3_upload_bench PRIVATE floe_server)

# What sealing a stored stream costs (bench/25-s3-big-streams.sh).
add_executable(floe_s3_seal_bench ${CMAKE_CURRENT_SOURCE_DIR}/s3/seal_bench.cpp)
target_link_libraries(floe_s3_seal_bench PRIVATE floe_server)

# A listing on a reused connection (the gateway's tcp_nodelay).
add_executable(floe_s3_list_bench ${CMAKE_CURRENT_SOURCE_DIR}/s3/list_bench.cpp)
target_link_libraries(floe_s3_list_bench PRIVATE floe_server)
