#pragma once

namespace vireloft {

// The HTTP client pool self-test ("-testhttpmux"): a pool of one connection
// fetches a page from a one-request HTTP/1.0 peer that the test serves on a
// loopback port in the same poll loop. True when the page arrived whole
// within its deadline. Networking must be started. Calling thread only.
bool TestHttpClientMultiplexer();

}  // namespace vireloft
