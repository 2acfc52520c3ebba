// Under AddressSanitizer an impossible allocation returns null like the real
// allocator, so the out-of-memory paths can be tested.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
