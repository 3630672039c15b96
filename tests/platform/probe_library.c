/* A library for the run-time loading test. */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
int probe_answer(void)
{
    return 42;
}
