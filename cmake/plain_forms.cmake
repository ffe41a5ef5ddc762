# Release trees that measure a fast path against its plain form (see
# bench/FAST_PATHS.md): each switch compiles the one source that holds the
# fast path with its plain form in its place, e.g.
#   cmake -S . -B build/rel-plain -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DVIRELOFT_TESTS=OFF -DVIRELOFT_PLAIN_WORKER_WAKE=ON
# The tests hold the fast paths themselves: a tree with a switch on builds
# none. Each source is compiled alone there (no unity batches).
set(plain_forms
  "WORKER_WAKE\;shared/base\;threads/work_pool.cpp\;Wake a pool thread for every work item")
foreach(form IN LISTS plain_forms)
  list(GET form 0 name)
  list(GET form 1 folder)
  list(GET form 2 source)
  list(GET form 3 what)
  option(VIRELOFT_PLAIN_${name} "${what} (a tree to measure the fast path against)" OFF)
  if(VIRELOFT_PLAIN_${name})
    if(VIRELOFT_TESTS OR VIRELOFT_UNITY)
      message(FATAL_ERROR "VIRELOFT_PLAIN_${name} is for a measured release tree: "
                          "add -DVIRELOFT_TESTS=OFF -DVIRELOFT_UNITY=OFF")
    endif()
    set_property(SOURCE ${VIRELOFT_SOURCE_ROOT}/${folder}/${source}
                 DIRECTORY ${VIRELOFT_SOURCE_ROOT}/${folder}
                 APPEND PROPERTY COMPILE_DEFINITIONS VIRELOFT_PLAIN_${name})
  endif()
endforeach()
