// The fuzz targets feed the code invalid input by the million; what it
// would log about it stays out of this machine's system log.
//
// Fortified builds turn the calls into the C library's checking entry
// points, so those are replaced too; this file itself is compiled without
// the fortification, whose inline wrappers would clash with the plain ones.
#undef _FORTIFY_SOURCE
#include <syslog.h>

#include <cstdarg>

extern "C" void vsyslog(int, const char *, va_list) {}

extern "C" void syslog(int, const char *, ...) {}

extern "C" void __vsyslog_chk(int, int, const char *, va_list) {}

extern "C" void __syslog_chk(int, int, const char *, ...) {}
