# ThreadSanitizer for the worker's own code and its unit tests only (the
# gallery's target_clones resolvers run before the sanitizer starts, so the
# whole tree cannot run under it). Use as a project include of a separate
# build tree:
#   cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_PROJECT_INCLUDE=$PWD/src/worker/testdata/tsan.cmake
#   ninja -C build/tsan tavrel_worker_test
#   build/tsan/src/worker/tavrel_worker_test --gtest_filter='Zone*:Checkin*:Gesture*'
function(tavrel_worker_tsan)
  foreach(t tavrel_worker tavrel_worker_test)
    target_compile_options(${t} PRIVATE -fsanitize=thread -g)
    target_link_options(${t} PRIVATE -fsanitize=thread)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrel_worker_tsan)
