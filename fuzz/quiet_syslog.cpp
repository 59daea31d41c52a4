// The fuzz targets feed the code invalid input by the million; what it
// would log about it stays out of this machine's system log.
#include <syslog.h>

#include <cstdarg>

extern "C" void vsyslog(int, const char *, va_list) {}

extern "C" void syslog(int, const char *, ...) {}
