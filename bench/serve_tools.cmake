# The server's load and fuzz tools, black-box over TCP on 127.0.0.1. Both
# bench/ and the tests take them in (a test runs serve_load small), so they
# are defined once, by whichever comes first.
include_guard(GLOBAL)
find_package(Threads REQUIRED)
set(serve_bench_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(serve_bench STATIC
    ${serve_bench_dir}/serve/fuzz_cases.cpp
    ${serve_bench_dir}/serve/load_checks.cpp
    ${serve_bench_dir}/serve/load_hold.cpp
    ${serve_bench_dir}/serve/loopback.cpp)
target_include_directories(serve_bench PUBLIC ${serve_bench_dir}/serve)
target_link_libraries(serve_bench PUBLIC mandelbrot_cli Threads::Threads)
target_compile_options(serve_bench PRIVATE ${MANDELBROT_WARNINGS})

add_executable(serve_load ${serve_bench_dir}/serve_load.cpp)
target_link_libraries(serve_load PRIVATE serve_bench)
target_compile_options(serve_load PRIVATE ${MANDELBROT_WARNINGS})

add_executable(serve_fuzz ${serve_bench_dir}/serve_fuzz.cpp)
target_link_libraries(serve_fuzz PRIVATE serve_bench)
target_compile_options(serve_fuzz PRIVATE ${MANDELBROT_WARNINGS})

# In bench/ of the build tree, whichever folder defined them.
set_target_properties(serve_load serve_fuzz PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
