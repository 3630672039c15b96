// Export decoration of the device client library's classes.
#pragma once

#if defined(_WIN32)
#  if defined(QVHALCY_BUILD)
#    define QVHALCY_API __declspec(dllexport)
#  else
#    define QVHALCY_API __declspec(dllimport)
#  endif
#else
#  define QVHALCY_API __attribute__((visibility("default")))
#endif
