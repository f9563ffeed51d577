// Linked into the tests whose children end through read_caltable's fatal
// exit: the table is left open then, as designed, so the HDF4 library's
// bookkeeping is still allocated when the process ends.  LeakSanitizer is
// told to pass over what the HDF4 libraries hold; leaks of this library's
// own code are still reported.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdfalt.so\nleak:libmfhdfalt.so\n";
}
#endif
