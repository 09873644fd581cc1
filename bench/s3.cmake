# The S3 upload benchmark's own program (bench/20-s3-upload.sh runs it).
add_executable(floe_s3_upload_bench ${CMAKE_CURRENT_SOURCE_DIR}/s3/upload_bench.cpp)
target_link_libraries(floe_s3_upload_bench PRIVATE floe_server)
