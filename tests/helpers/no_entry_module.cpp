// A loadable module without the transfer module's entry.
extern "C" int si_test_no_entry() {
    return 0;
}
