/* A library that holds nothing but its version resource. */
int versioned_library(void) { return 0; }
